// Receiving alerts into the shared receiver state: opening what a pinned sender sent, waiting
// for senders not pinned yet, refusing every broken or repeated alert without spending a
// pre-key, and deleting on every device and then on the server.
#include "emergency_receiver_fixture.h"

#include <gtest/gtest.h>

namespace emergency::testing {
namespace {

using testing_support::settle;

// Starts each test with a device that has its keys and with pre-keys on the server. The alert()
// helper uses up that stock, and receive() then reads the inbox the way the device would.
struct AlertReceiptTest : ::testing::Test
{
    void SetUp() override
    {
        settle(EmergencyOwnKeys::create());
        const auto setup = receiver.device.setup();
        ASSERT_TRUE(settle(setup->prepare()).succeeded());
        setup->close();
        ASSERT_TRUE(settle(receiver.pool()->prepare()).succeeded());
    }

    // One of the stock the server holds, taken as a sender's reservation takes it.
    std::pair<std::int64_t, Json> reserve()
    {
        auto &pool = receiver.preKeys->pool;
        // Copied out before the erase, which would otherwise leave the entry's reference dangling.
        // Taking it from the pool means no two alerts of a test are sealed to the same pre-key.
        auto taken = *pool.begin();
        pool.erase(pool.begin());
        return taken;
    }
    // The number serves both as the source of the id and as the place in the inbox: after alert(1)
    // and alert(2) have been read, the cursor is 2.
    EmergencyInboxItem alert(int n, const std::string &instruction = "Позвоните маме",
        const AlertForge &forge = AlertForge {})
    {
        const auto [keyId, bundle] = reserve();
        return forge.make(alertId(n), n, kAccount, keyId, bundle, instruction);
    }
    // Asks for the pool anew on each call, and adds a failure of its own if the call timed out, so
    // a hang isn't mistaken for a refusal.
    testing_support::Outcome<EmergencyReceiveResult> receive()
    {
        auto outcome = settle(receiver.pool()->receive(inbox));
        EXPECT_FALSE(outcome.timedOut);
        return outcome;
    }
    Json signal() { return receiver.held()["versions"]["1"]["signal"]; }

    AccountServer server;
    Receiver receiver {server};
    std::shared_ptr<FakeInbox> inbox = std::make_shared<FakeInbox>();
};

TEST_F(AlertReceiptTest, AnAlertOfAPinnedSenderIsOpenedStoredAcknowledgedAndSpendsItsPreKey)
{
    receiver.device.pinPeer(9);
    inbox->items.push_back(alert(1, "  Позвоните маме  "));
    // reserve() removed the first entry and the ids are consecutive, so the spent one is just
    // below the first that is left. If 6 is now first, the alert used 5.
    const auto keyId = std::to_string(receiver.preKeys->pool.begin()->first - 1);
    ASSERT_TRUE(signal()["public"].contains(keyId));

    const auto outcome = receive();
    ASSERT_TRUE(outcome.succeeded()) << failureText(outcome);
    ASSERT_EQ(outcome.value->alerts.size(), 1u);
    const auto &opened = outcome.value->alerts.front();
    EXPECT_EQ(opened.id, alertId(1));
    EXPECT_EQ(opened.sender, kOtherAccount);
    // The spaces on both sides survive: the instruction is stored exactly as it was sent.
    EXPECT_EQ(opened.instruction, "  Позвоните маме  ");
    EXPECT_EQ(outcome.value->inboxCursor, 1);
    EXPECT_FALSE(outcome.value->more);
    EXPECT_EQ(inbox->acknowledged, std::vector<std::string> {alertId(1)});

    const auto state = receiver.held();
    EXPECT_EQ(state["inboxCursor"], 1);
    const auto &record = state["records"][alertId(1)];
    EXPECT_EQ(record["attempt"], AlertForge {}.attempt);
    EXPECT_EQ(record["proof"]["signature"], *inbox->items.front().signature);
    // The pre-key has to disappear from every one of these maps; an entry left in one of them
    // would mean the key was only partly spent.
    for (const char *map : {"pre", "signed", "kyber", "public"}) {
        SCOPED_TRACE(map);
        EXPECT_FALSE(state["versions"]["1"]["signal"][map].contains(keyId));
    }
    // Opening an alert leaves no session and no peer entry behind in the shared state.
    EXPECT_TRUE(state["versions"]["1"]["signal"]["sessions"].empty());
    EXPECT_TRUE(state["versions"]["1"]["signal"]["peers"].empty());

    // Nothing new: the next receive opens nothing twice and writes nothing.
    const auto puts = server.store->sent.size();
    ASSERT_TRUE(receive().succeeded());
    EXPECT_EQ(server.store->sent.size(), puts);
}

// Two cursors are at work. The result reports how far this call read, while the stored one stays
// before the first alert that still waits, so that alert isn't skipped for good.
TEST_F(AlertReceiptTest, AnUnpinnedSenderHoldsTheCursorWhileLaterAlertsAreStillOpened)
{
    AlertForge stranger;
    stranger.sender = kThirdDevice; // an account no chat has pinned yet
    inbox->items.push_back(alert(1, "first", stranger));
    inbox->items.push_back(alert(2, "second"));
    // Pins the default sender of the forge, which sent alert 2, but not the account behind alert
    // 1.
    receiver.device.pinPeer(9);

    auto outcome = receive();
    ASSERT_TRUE(outcome.succeeded()) << failureText(outcome);
    EXPECT_EQ(outcome.value->alerts.size(), 1u);
    EXPECT_TRUE(outcome.value->more);
    EXPECT_EQ(outcome.value->inboxCursor, 2);
    // Reading reached 2, but alert 1 is still waiting, so the stored cursor may not move past 0.
    EXPECT_EQ(receiver.held()["inboxCursor"], 0);

    // Once the sender is pinned the same pages are read again and only the waiting alert opens.
    pinPeerIn(receiver.device.keychain, receiver.device.barrier, receiver.device.session, 9,
        kThirdDevice);
    outcome = receive();
    ASSERT_TRUE(outcome.succeeded()) << failureText(outcome);
    ASSERT_EQ(outcome.value->alerts.size(), 2u);
    // Alert 1 was opened last but comes first in the result, whereas the acknowledgements below
    // keep the order of opening, 2 and then 1.
    EXPECT_EQ(outcome.value->alerts[0].instruction, "first");
    EXPECT_EQ(receiver.held()["inboxCursor"], 2);
    EXPECT_EQ(inbox->acknowledged, (std::vector<std::string> {alertId(2), alertId(1)}));
}

// Each bad alert is rejected inside a receive that itself succeeds, so one broken alert can't
// block the inbox. Its id goes to the rejected list and its pre-key stays in the state.
TEST_F(AlertReceiptTest, BrokenOrRepeatedAlertsAreRejectedOnceAndSpendNoPreKey)
{
    receiver.device.pinPeer(9);
    struct Case
    {
        const char *name;
        std::function<void(AlertForge &)> change;
        std::string instruction = "x";
        bool opens = false;
    };
    const std::string longest(8000, 'a');
    const std::string tooLong(8001, 'a');
    // A row without further values sends the instruction "x" and expects a rejection. The first
    // two rows show that the unchanged forge opens, even at the limit of 8000.
    const Case cases[] = {
        {"a well-formed alert", [](AlertForge &) {}, "ok", true},
        {"8000 code units", [](AlertForge &) {}, longest, true},
        {"8001 code units", [](AlertForge &) {}, tooLong},
        {"a manifest with spaces, signed as it is",
            [](AlertForge &f) { f.writeManifest = [](const Json &m) { return m.dump(1); }; }},
        {"this account named twice",
            [](AlertForge &f) { f.editManifest = [](Json &m) { m[5].push_back(m[5][0]); }; }},
        {"an eleventh payload member",
            [](AlertForge &f) { f.editPayload = [](Json &p) { p["extra"] = 1; }; }},
        {"attempt and event differ",
            [](AlertForge &f) {
                f.editPayload = [](Json &p) { p["event"] = std::string(32, 'b'); };
            }},
        {"another revision in the payload",
            [](AlertForge &f) { f.editPayload = [](Json &p) { p["revision"] = 2; }; }},
        {"a device certified by another root", [](AlertForge &f) { f.rootValue = 14; }},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ++n;
        AlertForge forge;
        // Gives each alert its own attempt of 32 characters, 31 times c and a digit. With nine
        // cases no digit repeats, so none is rejected merely as a repeated attempt.
        forge.attempt = std::string(31, 'c') + "0123456789"[n % 10];
        c.change(forge);
        const auto before = signal()["public"].size();
        inbox->items.push_back(alert(n, c.instruction, forge));
        const auto outcome = receive();
        ASSERT_TRUE(outcome.succeeded()) << failureText(outcome);
        const auto state = receiver.held();
        EXPECT_EQ(state["records"].contains(alertId(n)), c.opens);
        // The list is read with an empty default because the first cases open and may leave the
        // state without a rejected entry.
        EXPECT_EQ(
            receiver_state::holds(state.value("rejected", Json::array()), alertId(n)), !c.opens);
        // An opened alert takes exactly one public key out of the state, a rejected one none,
        // although the sender reserved one in both cases.
        EXPECT_EQ(state["versions"]["1"]["signal"]["public"].size(), before - (c.opens ? 1 : 0));
    }

    // A second alert of an attempt already opened, under a new id.
    const auto firstAttempt = receiver.held()["records"][alertId(1)]["attempt"].get<std::string>();
    AlertForge again;
    again.attempt = firstAttempt;
    // The id and the pre-key are new and only the attempt is old, so the attempt alone must
    // identify the repeat.
    inbox->items.push_back(alert(50, "again", again));
    ASSERT_TRUE(receive().succeeded());
    EXPECT_TRUE(receiver_state::holds(receiver.held()["rejected"], alertId(50)));
}

TEST_F(AlertReceiptTest, ADeletionReachesEveryDeviceAndThenTheServer)
{
    receiver.device.pinPeer(9);
    AlertForge later;
    // Differs from the attempt of alert 1, which uses the forge's default. With equal attempts the
    // second alert would be rejected as a repeat.
    later.attempt = std::string(32, 'e');
    inbox->items.push_back(alert(1));
    inbox->items.push_back(alert(2, "later", later));
    ASSERT_TRUE(receive().succeeded());

    auto removed = settle(receiver.pool()->remove(alertId(1), inbox));
    ASSERT_TRUE(removed.succeeded()) << failureText(removed);
    // remove() answers with the alerts that are left, here only the second.
    ASSERT_EQ(removed.value->size(), 1u);
    EXPECT_EQ(removed.value->front().id, alertId(2));
    EXPECT_EQ(inbox->removed, std::vector<std::string> {alertId(1)});
    auto state = receiver.held();
    // The tombstone and the pending deletion are separate marks. The pending one goes away once
    // the server is known to have dropped the alert.
    EXPECT_TRUE(receiver_state::holds(state["tombstones"], alertId(1)));
    EXPECT_TRUE(receiver_state::holds(state["deleting"], alertId(1)));

    // The server lists it as deleted: the pending deletion ends.
    auto outcome = receive();
    ASSERT_TRUE(outcome.succeeded());
    EXPECT_FALSE(outcome.value->more);
    EXPECT_FALSE(receiver_state::holds(receiver.held()["deleting"], alertId(1)));

    // An id the state never held still gets its tombstone and the server deletion; a server
    // that does not know it ends the pending deletion as well.
    inbox->notFound = true;
    removed = settle(receiver.pool()->remove(alertId(77), inbox));
    ASSERT_TRUE(removed.succeeded());
    EXPECT_TRUE(receiver_state::holds(receiver.held()["tombstones"], alertId(77)));
    // The same pool is kept for both calls, because gone() is asked of the object that did the
    // removal.
    const auto pool = receiver.pool();
    ASSERT_TRUE(settle(pool->remove(alertId(78), inbox)).succeeded());
    EXPECT_TRUE(pool->gone().contains(alertId(78)));
    outcome = settle(pool->receive(inbox));
    ASSERT_TRUE(outcome.succeeded());
    EXPECT_FALSE(receiver_state::holds(receiver.held()["deleting"], alertId(78)));
}

} // namespace
} // namespace emergency::testing
