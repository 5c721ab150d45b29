// The lock-screen guard's foreground check: a notification answer is handed on only when it is
// well formed, and not after the guard went away.
#include "call_screen_fakes.h"
#include "features/calls/screens/call_lock_screen_guard_model.h"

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

TEST(CallLockScreenGuard, HandsOnTheAnswerUnlessTheGuardWentAway)
{
    auto gate = std::make_shared<CallLatch>();
    std::vector<NotificationAnswerData> handed;
    auto take = [gate]() -> QCoro::Task<std::optional<QVariantMap>> {
        co_await gate->wait();
        co_return QVariantMap {{"callId", "c1"}, {"expiresAt", "42"}};
    };
    auto answer = [&handed](NotificationAnswerData data) { handed.push_back(data); };

    auto guard = std::make_unique<CallLockScreenGuardModel>(take, answer);
    guard->check();
    gate->open();
    pump();
    ASSERT_EQ(handed.size(), 1u);
    EXPECT_EQ(handed[0].callId, "c1");
    EXPECT_EQ(handed[0].expiresAtMs, 42);

    auto late = std::make_shared<CallLatch>();
    auto lateTake = [late]() -> QCoro::Task<std::optional<QVariantMap>> {
        co_await late->wait();
        co_return QVariantMap {{"callId", "c2"}, {"expiresAt", "42"}};
    };
    guard = std::make_unique<CallLockScreenGuardModel>(lateTake, answer);
    guard->check();
    guard.reset();
    late->open();
    pump();
    EXPECT_EQ(handed.size(), 1u);
}

} // namespace
} // namespace calls::test
