// The lock-screen guard's foreground check: a notification answer is handed on only when it is
// well formed, and not after the guard went away; each check also looks for group calls, through
// the program's own group controller.
#include "call_screen_fakes.h"
#include "features/calls/screens/call_lock_screen_guard_model.h"
#include "group/group_call_fixture.h"

#include <gtest/gtest.h>

namespace calls::test {
namespace {

TEST(CallLockScreenGuard, ReadsOnlyWellFormedNotificationAnswers)
{
    using Data = NotificationAnswerData;
    const std::pair<QVariantMap, std::optional<Data>> cases[] = {
        {{{"callId", "c1"}, {"expiresAt", "1700000000000"}}, Data {"c1", 1700000000000, false}},
        {{{"callId", "g1"}, {"expiresAt", "5"}, {"groupCall", "true"}}, Data {"g1", 5, true}},
        {{{"callId", "g1"}, {"expiresAt", "5"}, {"groupCall", true}}, Data {"g1", 5, false}},
        {{{"expiresAt", "5"}}, std::nullopt},
        {{{"callId", 7}, {"expiresAt", "5"}}, std::nullopt},
        {{{"callId", "c1"}, {"expiresAt", 5}}, std::nullopt},
        {{{"callId", "c1"}, {"expiresAt", "5 minutes"}}, std::nullopt},
        {{{"callId", "c1"}, {"expiresAt", "99999999999999999999999"}}, std::nullopt},
        {{}, std::nullopt},
    };
    int i = 0;
    for (const auto &[answer, expected] : cases) {
        SCOPED_TRACE(i++);
        EXPECT_EQ(readNotificationAnswer(answer), expected);
    }
}

TEST(CallLockScreenGuard, HandsOnTheAnswerAndLooksForGroupCallsUnlessTheGuardWentAway)
{
    auto gate = std::make_shared<CallLatch>();
    std::vector<NotificationAnswerData> handed;
    int groupChecks = 0;
    std::optional<QVariantMap> waiting = QVariantMap {{"callId", "c1"}, {"expiresAt", "42"}};
    auto take = [gate, &waiting]() -> QCoro::Task<std::optional<QVariantMap>> {
        co_await gate->wait();
        co_return std::exchange(waiting, std::nullopt);
    };
    auto answer = [&handed](NotificationAnswerData data) { handed.push_back(data); };
    auto checkGroup = [&groupChecks] { ++groupChecks; };

    auto guard = std::make_unique<CallLockScreenGuardModel>(take, answer, checkGroup);
    guard->check();
    EXPECT_EQ(groupChecks, 0) << "only once the answer was taken";
    gate->open();
    pump();
    ASSERT_EQ(handed.size(), 1u);
    EXPECT_EQ(handed[0].callId, "c1");
    EXPECT_EQ(handed[0].expiresAtMs, 42);
    EXPECT_EQ(groupChecks, 1);
    // No answer waits: the group calls are looked at all the same.
    guard->check();
    pump();
    EXPECT_EQ(handed.size(), 1u);
    EXPECT_EQ(groupChecks, 2);

    auto late = std::make_shared<CallLatch>();
    waiting = QVariantMap {{"callId", "c2"}, {"expiresAt", "42"}};
    guard = std::make_unique<CallLockScreenGuardModel>(
        [late, &waiting]() -> QCoro::Task<std::optional<QVariantMap>> {
            co_await late->wait();
            co_return std::exchange(waiting, std::nullopt);
        },
        answer, checkGroup);
    guard->check();
    guard.reset();
    late->open();
    pump();
    EXPECT_EQ(handed.size(), 1u);
    EXPECT_EQ(groupChecks, 2);
}

using CallLockScreenGuardWiringTest = GroupCallTest;

// The guard as the root view makes it: back in the foreground, an invitation that no poll has
// fetched yet rings at once.
TEST_F(CallLockScreenGuardWiringTest, TheReturnToTheForegroundFetchesGroupInvitations)
{
    ASSERT_FALSE(bob.session());
    ASSERT_TRUE(spinUntil([&] { return !bob.controller()->polling(); }));
    settle(alice.controller()->start(ids({&bob, &carol}), false));
    ASSERT_EQ(alice.phase(), CallPhase::ringing);
    EXPECT_FALSE(bob.session()) << "no poll ran on Bob's side";

    QObject owner;
    auto *guard = CallLockScreenGuardModel::create(bob.c, &owner);
    guard->check();
    EXPECT_TRUE(spinUntil([&] { return bob.phase() == CallPhase::incoming; }));
}

} // namespace
} // namespace calls::test
