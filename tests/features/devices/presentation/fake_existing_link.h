/*
 * Holds the keys, the status builder and the scripted port for tests of the existing device's
 * side. The port's callbacks read the fake's fields at each call, so a test can change the next
 * answer while a model is running, and must keep the fake alive until the model is gone. Keys are
 * judged by requireKeys and safetyCode themselves, so a swapped key is noticed without being
 * scripted as a failure.
 */
#pragma once

// The program's side of an existing device's link, answering polls from a queue.

#include "core/state/async_holder.h"
#include "features/devices/domain/device_link_failure.h"
#include "features/devices/presentation/existing_link_port.h"

#include <deque>
#include <gtest/gtest.h>
#include <qcoro/qcorotimer.h>

namespace devices_testing {

inline const std::string kLink = "5b8f1f2e-8c1a-4f5e-9d2b-0a1b2c3d4e5f";
// 43 letters and one "=" make 44 characters, the length of 32 bytes in padded base64. The two keys
// differ in their letter, so mixing them up shows.
inline const std::string kOwnKey = std::string(43, 'E') + "=";
inline const std::string kNewKey = std::string(43, 'N') + "=";

inline api::LinkStatus status(std::string state, std::optional<std::string> newKey = std::nullopt)
{
    api::LinkStatus s;
    s.id = kLink;
    s.direction = "existingShowsQr";
    s.state = std::move(state);
    s.existingPublicKey = kOwnKey;
    s.newPublicKey = std::move(newKey);
    // Name and platform come only together with the new key; without it the status describes a
    // link nobody has joined. The markup in the name lets tests check that it is passed on as
    // plain text.
    if (s.newPublicKey) {
        s.newDeviceName = "<i>Ноутбук</i>";
        s.newPlatform = "linux";
    }
    return s;
}

// The program's side of the link, answering from a queue of poll results.
struct FakeLink
{
    using Gate = core::state::AsyncHolder<bool>;
    std::exception_ptr startFailure;
    std::deque<std::function<api::LinkStatus()>> polls;
    // The answer once the queue is empty.
    std::function<api::LinkStatus()> idle = [] { return status("waiting"); };
    std::exception_ptr approveFailure;
    std::shared_ptr<Gate> approveGate;
    std::vector<std::string> cancelled;
    int approvals = 0;
    int devicesChanged = 0;
    int released = 0;

    devices::ExistingLinkPort port()
    {
        devices::ExistingLinkPort p;
        p.start = [this]() -> QCoro::Task<devices::ExistingLinkStart> {
            const auto failure = startFailure;
            // Makes the start end on a later turn of the loop, so callers meet a real loading
            // phase.
            co_await QCoro::sleepFor(std::chrono::milliseconds(1));
            if (failure)
                std::rethrow_exception(failure);
            co_return devices::ExistingLinkStart {
                status("waiting"), kOwnKey, "vesk-link:v2:" + kLink + ":" + kOwnKey + ":secret"};
        };
        p.poll = [this](std::string) -> QCoro::Task<api::LinkStatus> {
            // A copy, since pop_front destroys the queued function before it is called.
            auto next = polls.empty() ? idle : polls.front();
            if (!polls.empty())
                polls.pop_front();
            co_return next();
        };
        p.requireKeys = [](const api::LinkStatus &s, const std::optional<std::string> &newKey,
                            const std::string &ownKey) {
            // A completed link passes whatever keys it carries.
            if (s.state == "completed")
                return;
            // Before a new key is pinned, only the own key is compared. Once kNewKey is pinned, a
            // status without any new key is refused as well, because an empty optional differs
            // from it.
            if ((newKey && s.newPublicKey != newKey) || s.existingPublicKey != ownKey)
                throw devices::DeviceLinkFailure(
                    "Сервер изменил ключ подключения. Подключение остановлено.");
        };
        p.approve = [this](api::LinkStatus s, std::string newKey) -> QCoro::Task<api::LinkStatus> {
            ++approvals;
            // Approval must name the key whose safety code was shown.
            EXPECT_EQ(newKey, kNewKey);
            const auto gate = approveGate;
            const auto failure = approveFailure;
            if (gate)
                co_await gate->value();
            if (failure)
                std::rethrow_exception(failure);
            s.state = "approved";
            co_return s;
        };
        p.cancel = [this](std::string id) -> QCoro::Task<void> {
            cancelled.push_back(id);
            co_return;
        };
        p.safetyCode = [](const std::string &, const std::string &newKey, const std::string &own) {
            // The arguments are checked by position, so passing the two keys in the wrong order
            // yields 999999.
            return newKey == kNewKey && own == kOwnKey ? QStringLiteral("000042")
                                                       : QStringLiteral("999999");
        };
        p.devicesChanged = [this] { ++devicesChanged; };
        p.release = [this] { ++released; };
        return p;
    }
};

} // namespace devices_testing
