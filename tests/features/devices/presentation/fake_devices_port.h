/*
 * Hands out a DevicesScreenPort whose callbacks all work on the fields of one FakeDevicesPort. A
 * test scripts answers by setting fields, passes port() to the code under test and reads the
 * counters afterwards. The callbacks hold a plain pointer to the fake, so it must stay in place
 * and outlive whoever uses the port.
 */
#pragma once

// A devices port over an in-memory list: loads can be held open, revocations answer as told,
// and every call is counted.

#include "core/state/async_holder.h"
#include "features/devices/presentation/devices_screen_port.h"

#include <exception>
#include <memory>

namespace devices_testing {

// The times are fixed, with creation before last use, so results do not depend on the clock. Pass
// nullopt for a device without a version.
inline api::DeviceItem device(std::string id, std::string name, std::string platform,
    bool current = false, std::optional<std::string> version = "1.4.0")
{
    api::DeviceItem item;
    item.id = std::move(id);
    item.name = std::move(name);
    item.platform = std::move(platform);
    item.appVersion = std::move(version);
    item.createdAt = core::UtcTime::fromMilliseconds(1'740'000'000'000);
    item.lastSeenAt = core::UtcTime::fromMilliseconds(1'760'000'000'000);
    item.current = current;
    return item;
}

struct FakeDevicesPort
{
    using Gate = core::state::AsyncHolder<bool>;

    std::vector<api::DeviceItem> list;
    std::exception_ptr loadFailure;
    // While set, a load waits for it to settle.
    std::shared_ptr<Gate> loadGate;
    std::exception_ptr revokeFailure;
    std::shared_ptr<Gate> revokeGate;
    std::exception_ptr logoutFailure;
    bool active = true;
    std::function<void()> changed;
    int loads = 0;
    int reloads = 0;
    int logouts = 0;
    std::vector<std::string> revoked;

    devices::DevicesScreenPort port()
    {
        devices::DevicesScreenPort p;
        p.load = [this]() -> QCoro::Task<std::vector<api::DeviceItem>> {
            ++loads;
            // Copied before waiting, so the answer is settled when the load begins: a list changed
            // while the gate is closed shows only in the next load.
            const auto gate = loadGate;
            const auto answer = list;
            const auto failure = loadFailure;
            if (gate)
                co_await gate->value();
            if (failure)
                std::rethrow_exception(failure);
            co_return answer;
        };
        p.watch = [this](std::function<void()> callback) {
            changed = std::move(callback);
            return std::function<void()>([this] { changed = nullptr; });
        };
        // As the holder does: a reset tells the watchers.
        p.reload = [this] {
            ++reloads;
            // Empty before the first watch and after it ends; calling an empty std::function would
            // throw.
            if (changed)
                changed();
        };
        p.accountActive = [this] { return active; };
        p.revoke = [this](std::string id) -> QCoro::Task<void> {
            // Recorded before the wait and the failure, so refused revocations count too.
            revoked.push_back(id);
            const auto gate = revokeGate;
            const auto failure = revokeFailure;
            if (gate)
                co_await gate->value();
            if (failure)
                std::rethrow_exception(failure);
        };
        p.logout = [this]() -> QCoro::Task<void> {
            ++logouts;
            if (logoutFailure)
                std::rethrow_exception(logoutFailure);
            // Makes this lambda a coroutine, so a failure reaches whoever awaits the task, not the
            // caller.
            co_return;
        };
        return p;
    }

    static void open(const std::shared_ptr<Gate> &gate)
    {
        gate->settle(Gate::State(std::make_shared<bool>(true)));
    }
};

} // namespace devices_testing
