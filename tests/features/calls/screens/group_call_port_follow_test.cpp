// The program's way to the group call controller: the port that follows the controller's holder
// across rebuilds, and the one-to-one call screen's invite button, which asks the group run
// whether the moved call may grow.
#include "core/state/container.h"
#include "features/calls/controller/call_providers.h"
#include "features/calls/screens/call_screen_port.h"
#include "features/settings/application/settings_providers.h"
#include "group_call_fakes.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

namespace calls::test {
namespace {

TEST(GroupCallPortFollow, ForwardsToTheHoldersPortOfTheMomentAndIsInertWithoutOne)
{
    core::state::Container container;
    std::shared_ptr<FakeGroupPort> current;
    container.overrideWith<GroupCallScreenPort>(
        groupCallScreenPortProvider, [&](core::state::Ref &) { return current; });
    const auto port = followGroupCallScreenPort(container);
    QSignalSpy changes(port.get(), &GroupCallScreenPort::sessionChanged);

    // No controller: nothing shows and a tap does nothing.
    EXPECT_FALSE(port->session());
    port->leave();
    EXPECT_EQ(*QCoro::waitFor(port->invite(kBob)), "Сначала откройте звонок и введите PIN.");

    const auto first = std::make_shared<FakeGroupPort>();
    current = first;
    container.invalidate(groupCallScreenPortProvider);
    container.read(groupCallScreenPortProvider);
    EXPECT_GE(changes.count(), 1);
    first->set(groupSession(CallPhase::active, {kBob}));
    ASSERT_TRUE(port->session());
    port->toggleMute();
    EXPECT_EQ(first->actions, std::vector<std::string> {"toggleMute"});

    // A rebuilt holder: the old port is no longer heard.
    const auto second = std::make_shared<FakeGroupPort>();
    current = second;
    container.invalidate(groupCallScreenPortProvider);
    container.read(groupCallScreenPortProvider);
    EXPECT_FALSE(port->session());
    const int before = changes.count();
    first->set(groupSession(CallPhase::ended, {kBob}));
    EXPECT_EQ(changes.count(), before);
    port->leave();
    EXPECT_EQ(second->actions, std::vector<std::string> {"leave"});
    EXPECT_EQ(first->actions.size(), 1u);
}

TEST(GroupCallPortFollow, TheOneToOneScreenMayInviteExactlyWhenTheGroupRunSaysSo)
{
    core::state::Container container;
    container.overrideWithValue<CallController>(callControllerProvider, nullptr);
    container.overrideWithValue<settings::SettingsController>(
        settings::settingsControllerProvider, nullptr);
    const auto group = std::make_shared<FakeGroupPort>();
    container.overrideWithValue<GroupCallScreenPort>(groupCallScreenPortProvider, group);
    const auto port = controllerCallScreenPort(container);
    QSignalSpy changes(port.get(), &CallScreenPort::sessionChanged);
    EXPECT_FALSE(port->canInvite());
    group->invitePersonal = true;
    group->set(groupSession(CallPhase::active, {kBob}));
    EXPECT_TRUE(port->canInvite());
    EXPECT_GE(changes.count(), 1);
}

} // namespace
} // namespace calls::test
