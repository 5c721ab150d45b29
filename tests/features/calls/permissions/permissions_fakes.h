#pragma once

// A permission gateway whose host answers as the test says, and a container that uses it.

#include "core/state/container.h"
#include "features/calls/permissions/call_permissions_gateway.h"
#include "features/calls/permissions/call_permissions_state.h"
#include "settle.h"

#include <QCoreApplication>
#include <functional>
#include <qcoro/qcorotimer.h>
#include <vector>

namespace calls::test {

class ScriptedPermissions final : public CallPermissionsGateway
{
public:
    ScriptedPermissions()
        : CallPermissionsGateway(nullptr)
    { }

    QCoro::Task<CallPermissions> check() override
    {
        ++checks;
        // Answers on a later turn, as a host would.
        co_await QCoro::sleepFor(std::chrono::milliseconds(0));
        const auto given = answer;
        co_return given;
    }
    QCoro::Task<void> markPromptShown() override
    {
        ++promptsMarked;
        co_return;
    }
    QCoro::Task<bool> dismissReminders(std::set<CallPermission> permissions) override
    {
        dismissed.push_back(permissions);
        co_await QCoro::sleepFor(std::chrono::milliseconds(0));
        const bool saved = saves;
        if (saved)
            answer.dismissed.insert(permissions.begin(), permissions.end());
        co_return saved;
    }
    QCoro::Task<bool> openSettings(CallPermission permission) override
    {
        opened.push_back(permission);
        co_await QCoro::sleepFor(std::chrono::milliseconds(0));
        const bool done = opens;
        co_return done;
    }

    CallPermissions answer;
    bool saves = true;
    bool opens = true;
    int checks = 0;
    int promptsMarked = 0;
    std::vector<std::set<CallPermission>> dismissed;
    std::vector<CallPermission> opened;
};

inline CallPermissions needing(
    std::vector<std::pair<CallPermission, std::optional<bool>>> states, bool promptShown = false)
{
    CallPermissions answer;
    answer.supported = true;
    answer.promptShown = promptShown;
    answer.states = std::move(states);
    return answer;
}

inline bool spinUntil(const std::function<bool()> &done)
{
    for (int i = 0; i < 200 && !done(); ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    return done();
}

struct PermissionsFixture
{
    PermissionsFixture()
    {
        container.overrideWithValue<CallPermissionsGateway>(callPermissionsGatewayProvider, host);
    }

    // Lets the last check land.
    void settleCheck()
    {
        const auto state = container.read(callPermissionsProvider);
        spinUntil([&] { return state->answer().has_value() || state->failed(); });
    }

    std::shared_ptr<ScriptedPermissions> host = std::make_shared<ScriptedPermissions>();
    core::state::Container container;
};

} // namespace calls::test
