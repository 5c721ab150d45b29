// The inbox's judgement of when a receive is worth it: the first sync, the pause after a failed
// receive, the spacing of receives while work waits, and syncs that join one waiting sync.
#include "emergency_receiver_fixture.h"
#include "features/emergency/application/emergency_inbox.h"

#include <gtest/gtest.h>

namespace emergency::testing {
namespace {

using testing_support::settle;

struct InboxTest : ::testing::Test
{
    void SetUp() override
    {
        settle(EmergencyOwnKeys::create());
        const auto setup = receiver.device.setup();
        ASSERT_TRUE(settle(setup->prepare()).succeeded());
        setup->close();
        receiver.device.pinPeer(9);
    }

    std::shared_ptr<EmergencyInbox> makeInbox()
    {
        return std::make_shared<EmergencyInbox>(receiver.pool(), client, [this] { return now; });
    }
    void later(int seconds)
    {
        now = core::UtcTime::fromMicroseconds(now.microsecondsSinceEpoch() + seconds * 1'000'000LL);
    }
    // An alert from a sender no chat has pinned: it keeps work waiting.
    void waitingAlert(int number = 1)
    {
        AlertForge stranger;
        stranger.sender = kThirdDevice;
        queueAlert(stranger, number);
    }
    void queueAlert(const AlertForge &forge, int number = 1)
    {
        auto &pool = receiver.preKeys->pool;
        const auto [keyId, bundle] = *pool.begin();
        pool.erase(pool.begin());
        client->items.push_back(forge.make(alertId(number), number, kAccount, keyId, bundle, "x"));
    }

    AccountServer server;
    Receiver receiver {server};
    std::shared_ptr<FakeInbox> client = std::make_shared<FakeInbox>();
    core::UtcTime now = core::UtcTime::fromMilliseconds(1'765'000'000'000);
};

TEST_F(InboxTest, TheFirstSyncReceivesAndFillsThePoolEvenWithAnEmptyInbox)
{
    const auto inbox = makeInbox();
    std::vector<std::size_t> published;
    inbox->listen([&](const EmergencyAlertList &list) { published.push_back(list.size()); });
    const auto outcome = settle(inbox->sync());
    ASSERT_TRUE(outcome.succeeded()) << failureText(outcome);
    EXPECT_TRUE(outcome.value->empty());
    EXPECT_EQ(inbox->inboxCursor(), 0);
    EXPECT_EQ(receiver.preKeys->pool.size(), 32u);
    EXPECT_EQ(published, std::vector<std::size_t> {0});

    // Nothing new: one probe, no receive.
    const auto gets = server.store->gets;
    ASSERT_TRUE(settle(inbox->sync()).succeeded());
    EXPECT_EQ(server.store->gets, gets);
    inbox->close();
    EXPECT_EQ(settle(inbox->sync()).failure<EmergencyInboxFailure>()->message(),
        "Входящие тревоги закрыты.");
}

TEST_F(InboxTest, SyncsWithNothingNewStillHandOutTheAlertsHeld)
{
    receiver.preKeys->pool.clear();
    ASSERT_TRUE(settle(receiver.pool()->prepare()).succeeded());
    queueAlert(AlertForge {});
    const auto inbox = makeInbox();
    const auto first = settle(inbox->sync());
    ASSERT_TRUE(first.succeeded()) << failureText(first);
    ASSERT_EQ(first.value->size(), 1u);

    // A probe that finds nothing, then a sync served from the list within a failure's pause:
    // each hands out the alert and leaves it for the next reader.
    const auto quiet = settle(inbox->sync());
    ASSERT_TRUE(quiet.succeeded());
    EXPECT_EQ(quiet.value->size(), 1u);
    EXPECT_EQ(inbox->current().size(), 1u);
    // The probe finds a new alert and the receive's own listing fails.
    waitingAlert(2);
    client->onList = [this, calls = 0]() mutable -> QCoro::Task<void> {
        if (++calls == 2)
            client->failOnce = true;
        co_return;
    };
    EXPECT_FALSE(settle(inbox->sync()).succeeded());
    client->onList = nullptr;
    const auto paused = settle(inbox->sync());
    ASSERT_TRUE(paused.succeeded()) << failureText(paused);
    EXPECT_TRUE(inbox->servedFromCache());
    EXPECT_EQ(paused.value->size(), 1u);
    EXPECT_EQ(inbox->current().size(), 1u);
}

TEST_F(InboxTest, AFailedReceivePausesNonUrgentSyncsForThirtySeconds)
{
    const auto inbox = makeInbox();
    client->failList = true;
    EXPECT_TRUE(settle(inbox->sync()).failedWith<EmergencyInboxFailure>());
    struct Step
    {
        int after;
        bool urgent;
        bool asks;
    };
    // An urgent sync always asks; its failure starts the pause again.
    for (const auto step : {Step {29, false, false}, Step {0, true, true}, Step {29, false, false},
             Step {1, false, true}}) {
        SCOPED_TRACE(step.after);
        later(step.after);
        const auto lists = client->lists;
        const auto outcome = settle(inbox->sync(step.urgent));
        EXPECT_EQ(client->lists > lists, step.asks);
        EXPECT_EQ(inbox->servedFromCache(), !step.asks);
        EXPECT_EQ(outcome.succeeded(), !step.asks);
    }
}

TEST_F(InboxTest, WaitingWorkIsRetriedEveryTwoMinutesAndProbedInBetween)
{
    receiver.preKeys->pool.clear();
    ASSERT_TRUE(settle(receiver.pool()->prepare()).succeeded());
    waitingAlert();
    const auto inbox = makeInbox();
    ASSERT_TRUE(settle(inbox->sync()).succeeded());
    for (const auto &[after, receives] : {std::pair {119, false}, std::pair {1, true}}) {
        SCOPED_TRACE(after);
        later(after);
        const auto gets = server.store->gets;
        const auto lists = client->lists;
        ASSERT_TRUE(settle(inbox->sync()).succeeded());
        EXPECT_EQ(server.store->gets > gets, receives);
        EXPECT_EQ(client->lists, lists + (receives ? 2 : 1));
    }
}

TEST_F(InboxTest, SyncsAskedForWhileOneRunsJoinOneFurtherSyncThatKeepsTheirUrgency)
{
    for (const bool oneUrgent : {false, true}) {
        SCOPED_TRACE(oneUrgent);
        const auto inbox = makeInbox();
        const auto gate = std::make_shared<core::session::Completion>();
        client->onList = [gate]() -> QCoro::Task<void> { co_await *gate; };
        client->failOnce = true;
        const auto lists = client->lists;
        auto first = inbox->sync();
        // Apart, an urgent sync would receive and the plain one after it probe again.
        auto second = inbox->sync(oneUrgent);
        auto third = inbox->sync();
        client->onList = nullptr;
        gate->fire();
        EXPECT_TRUE(settle(std::move(first)).failedWith<EmergencyInboxFailure>());
        const auto a = settle(std::move(second));
        const auto b = settle(std::move(third));
        EXPECT_EQ(a.succeeded(), b.succeeded());
        // The failed receive, then one sync for both: from the list within the pause, or one
        // receive when either was urgent.
        EXPECT_EQ(inbox->servedFromCache(), !oneUrgent);
        EXPECT_EQ(client->lists, lists + 1 + (oneUrgent ? 1 : 0));
        inbox->close();
    }
}

} // namespace
} // namespace emergency::testing
