// The receiver pool against an adversarial shared store and pre-key endpoint: the stock it keeps,
// the order in which sets reach the server, lost commit races, refused states, and the receiver
// state that must neither outgrow the store nor strand a device that missed key rotations.
#include "emergency_receiver_fixture.h"
#include "features/emergency/crypto/emergency_signal_store.h"

#include <gtest/gtest.h>

namespace emergency::testing {
namespace {

using testing_support::settle;

// Versions are keyed by decimal text, so activeVersion 3 leads to versions["3"]. A missing part
// throws from at(), which fails the test instead of passing as an empty list.
std::vector<std::int64_t> publishedIds(const Json &state)
{
    const auto version = std::to_string(state.at("activeVersion").get<std::int64_t>());
    return state.at("versions").at(version).at("published").get<std::vector<std::int64_t>>();
}

struct ReceiverPoolTest : ::testing::Test
{
    // The tests reach the keys through EmergencyOwnKeys::instance(), so creation has to be
    // finished before a test body runs.
    void SetUp() override { settle(EmergencyOwnKeys::create()); }

    // The own set-up every receiving device has run before its pool.
    static void setUp(Receiver &receiver)
    {
        // A failed ASSERT returns from this helper alone; the calling test goes on and shows its
        // own failures as well.
        const auto setup = receiver.device.setup();
        ASSERT_TRUE(settle(setup->prepare()).succeeded());
        setup->close();
    }
    // Reports a timeout separately, so a preparation that hangs is not mistaken for one that was
    // refused.
    static testing_support::Outcome<void> prepare(const std::shared_ptr<ProbePool> &pool)
    {
        auto outcome = settle(pool->prepare());
        EXPECT_FALSE(outcome.timedOut);
        return outcome;
    }
    // Prefers the message of a core::Failure, which is what the tests compare; other outcomes fall
    // back to a general description.
    static std::string message(const testing_support::Outcome<void> &outcome)
    {
        if (const auto f = outcome.failure<core::Failure>())
            return f->message();
        return failureText(outcome);
    }

    // Used by tests with a single account. Tests that loop over cases make a server of their own
    // per turn, so no state leaks from one case to the next.
    AccountServer server;
};

TEST_F(ReceiverPoolTest, AFreshAccountFillsItsStockInThreePassesWithConsecutiveIds)
{
    // Generation 1 must start its ids at exactly 1, while for generation 3 just the permitted
    // range of the first id is checked.
    for (const std::int64_t generation : {1, 3}) {
        SCOPED_TRACE(generation);
        AccountServer fresh;
        Receiver receiver {fresh, kDevice, generation};
        setUp(receiver);
        // Counted after set-up, so its own writes are left out. If set-up ends at version v, the
        // commit of the new sets makes v + 1 and the commit that marks them published makes v + 2;
        // publishing is therefore expected against v + 1.
        const auto puts = fresh.store->sent.size();
        ASSERT_TRUE(prepare(receiver.pool()).succeeded());

        // Generate and commit, publish and commit, then readiness says 32.
        EXPECT_EQ(fresh.store->sent.size(), puts + 2);
        EXPECT_EQ(receiver.preKeys->batches, std::vector<std::size_t> {32});
        // The fake answers 0 while its pool is empty and 32 once the batch is in, and the second
        // answer ends the preparation.
        EXPECT_EQ(receiver.preKeys->readinessAsked, 2);
        // Published against the copy that already held the sets' private parts.
        EXPECT_EQ(receiver.preKeys->storeVersions,
            std::vector<std::int64_t> {fresh.store->held->version - 1});
        const auto state = receiver.held();
        const auto ids = publishedIds(state);
        ASSERT_EQ(ids.size(), 32u);
        if (generation == 1) {
            EXPECT_EQ(ids.front(), 1);
        }
        EXPECT_GE(ids.front(), 1);
        // The upper bound is 2^30 - 1, which leaves the other half of the positive 32-bit range
        // for ids that follow the first.
        EXPECT_LE(ids.front(), 1'073'741'823);
        for (std::size_t i = 1; i < ids.size(); ++i)
            EXPECT_EQ(ids[i], ids[i - 1] + 1);
        // The next id carries straight on from the last: ids 1 to 32 leave nextKeyId at 33, so a
        // later batch cannot reuse one.
        EXPECT_EQ(state.at("nextKeyId"), ids.back() + 1);
        EXPECT_EQ(receiver.preKeys->pool.size(), 32u);
        // The map is ordered by key id, so its first entry is the lowest id the endpoint received.
        EXPECT_EQ(receiver.preKeys->pool.begin()->first, ids.front());
    }
}

TEST_F(ReceiverPoolTest, OnlyWhatTheServerLacksOfThirtyTwoIsGenerated)
{
    struct Case
    {
        std::size_t available;
        std::size_t generated;
    };
    // The shortfall counts from 32 and never goes below zero: 31 available means 1 new set, and 40
    // means none.
    for (const auto c : {Case {31, 1}, Case {32, 0}, Case {40, 0}, Case {0, 32}}) {
        SCOPED_TRACE(c.available);
        AccountServer fresh;
        Receiver receiver {fresh};
        setUp(receiver);
        ASSERT_TRUE(prepare(receiver.pool()).succeeded());
        auto &pool = receiver.preKeys->pool;
        // Drops the lowest ids first, as if senders had used them up; the device's own list of
        // published ids keeps them.
        while (pool.size() > c.available)
            pool.erase(pool.begin());
        // Pads the stock with empty bundles, since readiness reports nothing but their number. The
        // loop tests the size, so an id that is already there merely costs another turn.
        for (std::int64_t extra = 1'000'000; pool.size() < c.available; ++extra)
            pool[extra] = Json::object();
        const auto before = publishedIds(receiver.held()).size();
        const auto puts = fresh.store->sent.size();
        ASSERT_TRUE(prepare(receiver.pool()).succeeded());
        EXPECT_EQ(publishedIds(receiver.held()).size(), before + c.generated);
        // A top-up costs two commits, one for the generated sets and one for marking them
        // published. A full stock must cost none, or each check would rewrite the shared store.
        EXPECT_EQ(fresh.store->sent.size(), puts + (c.generated ? 2 : 0));
    }
}

// Both pools belong to one device and one server. The hook lets the second finish entirely inside
// the first one's put, so that put is made against a version that is no longer current.
TEST_F(ReceiverPoolTest, ALostCommitRaceStartsThePassAgainFromTheWinnersState)
{
    Receiver receiver {server};
    setUp(receiver);
    const auto loser = receiver.pool();
    const auto winner = receiver.pool();
    bool raced = false;
    std::optional<testing_support::Outcome<void>> won;
    server.store->onPut = [&]() -> QCoro::Task<void> {
        // The winner's own puts come through this same hook, and without the flag they would start
        // the winner again from within itself. The flag is set before the first suspension for
        // that reason.
        if (raced)
            co_return;
        raced = true;
        // The other pool runs its whole preparation while this put is on its way.
        won = co_await
            [](std::shared_ptr<ProbePool> pool) -> QCoro::Task<testing_support::Outcome<void>> {
            // The pool is a parameter and not a capture, so the coroutine frame keeps it.
            // Exceptions are caught and stored, because one leaving the hook would look like a
            // failure of the loser's put instead of the winner's preparation.
            testing_support::Outcome<void> outcome;
            try {
                co_await pool->prepare();
                outcome.value.emplace();
            } catch (...) {
                outcome.error = std::current_exception();
            }
            co_return outcome;
        }(winner);
    };
    const auto outcome = prepare(loser);
    ASSERT_TRUE(outcome.succeeded()) << failureText(outcome);
    ASSERT_TRUE(won && won->succeeded());
    // One stock of 32, not two: the loser found the winner's sets published.
    EXPECT_EQ(publishedIds(receiver.held()).size(), 32u);
    EXPECT_EQ(receiver.preKeys->pool.size(), 32u);
}

// The edits produce well-formed JSON, so a refusal has to come from comparing the state with the
// shared keys or from checking its fields. A refused state must also stay as it is on the server,
// where an overwrite would destroy what other devices rely on.
TEST_F(ReceiverPoolTest, AStateThatDoesNotFitTheSharedKeysFailsWithoutWriting)
{
    struct Case
    {
        const char *name;
        std::function<void(Json &)> edit;
        const char *message;
    };
    const Case cases[] = {
        {"another identity",
            [](Json &s) {
                // Version 1 then names a recipient pair other than the one in the shared keys.
                const auto other = recipientPair(99);
                s["versions"]["1"]["signal"]["identity"] = core::base64::encode(other.view());
            },
            kUnconfirmedReceiver},
        {"schema 2", [](Json &s) { s["schema"] = 2; }, kUnconfirmedReceiver},
        {"next key id as text", [](Json &s) { s["nextKeyId"] = "1"; }, kUnconfirmedReceiver},
        {"no active version", [](Json &s) { s["versions"].erase("1"); }, kUnconfirmedReceiver},
        {"negative cursor", [](Json &s) { s["inboxCursor"] = -1; }, kUnconfirmedReceiver},
        {"the last key id", [](Json &s) { s["nextKeyId"] = 2147483647; }, kUnconfirmedReceiver},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        AccountServer fresh;
        Receiver receiver {fresh};
        setUp(receiver);
        // The first preparation creates the full state, so each edit afterwards changes a single
        // detail of one that was accepted.
        ASSERT_TRUE(prepare(receiver.pool()).succeeded());
        // Written through the pool's regular commit, so the copy itself is properly sealed and
        // opens; just the state inside is unacceptable.
        ASSERT_TRUE(settle(receiver.pool()->edit(c.edit)).succeeded());
        // With the stock empty the pool has a reason to generate and write. Left full, an
        // unchanged copy would prove nothing.
        receiver.preKeys->pool.clear();
        // A copy by value, compared afterwards as a whole, so even a rewrite under a new version
        // would show.
        const auto held = *fresh.store->held;
        const auto outcome = prepare(receiver.pool());
        EXPECT_EQ(message(outcome), c.message);
        EXPECT_EQ(*fresh.store->held, held);
    }
}

TEST_F(ReceiverPoolTest, OneOperationAtATimeAndNoneAfterTheAccountsCleanUp)
{
    Receiver receiver {server};
    setUp(receiver);
    const auto pool = receiver.pool();
    // Holds the first preparation inside its readiness question until the test fires it.
    const auto gate = std::make_shared<core::session::Completion>();
    receiver.preKeys->onReadiness = [gate]() -> QCoro::Task<void> { co_await *gate; };
    // Started and left pending: the task runs at once as far as the gate, so the pool is busy when
    // the second call arrives.
    auto first = pool->prepare();
    EXPECT_EQ(message(prepare(pool)), "Подготовка получателя уже выполняется.");
    // The refused second call must not disturb the first, which still has to finish successfully
    // once released.
    gate->fire();
    receiver.preKeys->onReadiness = nullptr;
    EXPECT_TRUE(settle(std::move(first)).succeeded());

    const core::session::PinOperationBarrier::Body wipe = []() -> QCoro::Task<void> { co_return; };
    ASSERT_TRUE(settle(receiver.device.barrier.cleanup(kAccount, wipe)).succeeded());
    // Clean-up closes the pool for good, and a later preparation gets the same message as an
    // unacceptable state.
    EXPECT_TRUE(pool->closed());
    EXPECT_EQ(message(prepare(pool)), kUnconfirmedReceiver);
}

// Alerts of up to 8000 characters each would fill the store's limit for the state; before that
// the oldest are pruned as if deleted, so commits keep working.
TEST_F(ReceiverPoolTest, OpenedAlertsNearTheStoresLimitArePrunedOldestFirst)
{
    Receiver receiver {server};
    setUp(receiver);
    ASSERT_TRUE(prepare(receiver.pool()).succeeded());
    // 400 alerts of 8000 characters make 3.2 million characters of text, more than the state may
    // hold.
    const std::string instruction(8000, 'x');
    const auto id = [](int i) {
        char text[37];
        std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", i + 1);
        return std::string(text);
    };
    // The index sets the time, one second per step: alert 61 gets 10:01:01. A lower index is
    // therefore always an older alert, which the check of what was dropped depends on.
    const std::function<void(Json &)> fill = [&](Json &state) {
        for (int i = 0; i < 400; ++i) {
            char time[32];
            std::snprintf(time, sizeof time, "2026-12-01T10:%02d:%02d.000Z", i / 60, i % 60);
            state["records"][id(i)] = {{"sender", kOtherAccount}, {"senderDevice", kOtherDevice},
                {"attempt", std::string(32, 'a')}, {"acceptedAt", time}, {"receivedAt", time},
                {"revision", 1}, {"keyVersion", 1}, {"instruction", instruction},
                {"proof", Json::object()}};
        }
    };
    // The edit does no pruning of its own, so a smaller state on the server shows that the pool's
    // commit pruned it.
    const auto outcome = settle(receiver.pool()->edit(fill));
    ASSERT_TRUE(outcome.succeeded()) << failureText(outcome);
    const auto state = receiver.held();
    EXPECT_LE(state.dump().size(), receiver_state::budget());
    const auto &records = state.at("records");
    ASSERT_GT(records.size(), 0u);
    // Some must go and some must stay; with either extreme the check on order below would say
    // nothing.
    ASSERT_LT(records.size(), 400u);
    const auto kept = records.size();
    // If 300 were kept, the alerts with index 0 to 99 would have to be the missing ones. Each of
    // those must appear both in tombstones and in deleting, and none of the kept ones in either.
    const auto pruned = 400 - kept;
    for (std::size_t i = 0; i < 400; ++i) {
        const bool old = i < pruned;
        SCOPED_TRACE(i);
        EXPECT_EQ(records.contains(id(int(i))), !old);
        EXPECT_EQ(receiver_state::holds(state.at("tombstones"), id(int(i))), old);
        EXPECT_EQ(receiver_state::holds(state.value("deleting", Json::array()), id(int(i))), old);
    }
    // The pool still works on the pruned state.
    receiver.preKeys->pool.clear();
    EXPECT_TRUE(prepare(receiver.pool()).succeeded());
}

// Another device rotated the recipient key twice while this one was away: the archive proves
// the chain from version 1 to 3, so the device adopts version 3 instead of failing for good.
TEST_F(ReceiverPoolTest, ADeviceTwoRecipientKeyVersionsBehindCatchesUp)
{
    // Covers both states of the server: still holding the old declaration, or already given the
    // new one by the other device.
    for (const bool serverHasNew : {false, true}) {
        SCOPED_TRACE(serverHasNew);
        AccountServer fresh;
        Receiver receiver {fresh};
        setUp(receiver);
        ASSERT_TRUE(prepare(receiver.pool()).succeeded());
        auto &device = receiver.device;
        const auto state = receiver.held();

        // The device's shared keys, moved to version 3 with two new pairs.
        std::shared_ptr<EmergencySharedKeys> own;
        {
            // Borrows the shared keys from the device's own private store, so the rotated keys
            // continue from what this device really holds.
            auto store = *settle(
                EmergencyPrivateStore::open(device.keychain, device.barrier, device.session, [] {
                    return true;
                })).value;
            const std::function<QCoro::Task<void>(EmergencyPrivateStore::MaterialPtr)> take
                = [&own](EmergencyPrivateStore::MaterialPtr m) -> QCoro::Task<void> {
                own = EmergencySharedKeys::fromOwn(*m);
                co_return;
            };
            ASSERT_TRUE(settle(store->withMaterial(take)).succeeded());
            store->close();
        }
        const auto pair3 = recipientPair(53);
        // Keeps the settings key and the root seed and replaces just the recipient pair and its
        // version, so the account's root stays the same through the rotation.
        const auto rotated = EmergencySharedKeys::fromBytes(
            kAccount, own->settingsKey().view(), pair3.view(), 3, own->rootSeed().view());
        auto next = state;
        next["activeVersion"] = 3;
        const auto pair2 = recipientPair(52);
        // Version 2 is left as a bare archive entry, its identity without sessions or sets.
        // Version 1 remains from the device's own state, so the identities for 1, 2 and 3 are all
        // present and the chain has no gap.
        next["versions"]["2"] = {{"signal", {{"identity", core::base64::encode(pair2.view())}}},
            {"published", Json::array()}};
        // The active version needs a complete signal store, because new sets are generated into
        // it.
        next["versions"]["3"] = {
            {"signal", EmergencySignalStore::create(pair3.view())}, {"published", Json::array()}};
        const auto text = next.dump();
        const std::vector<std::uint8_t> stateBytes(text.begin(), text.end());
        // The peer trust is carried over unchanged, so the rotation is the one thing that differs
        // in the new copy.
        const auto trust = device.heldPeerTrust();
        const std::vector<std::uint8_t> trustBytes(trust.begin(), trust.end());
        const auto snapshots = *settle(EmergencyAccountSnapshot::create()).value;
        const std::function<bool()> yes = [] { return true; };
        const auto version = fresh.store->held->version + 1;
        // Placed on the fake server directly, the way another device's write would look from here.
        // The version is one above the held copy, and the same number goes into the seal and the
        // copy.
        fresh.store->held = EmergencyAccountStoreCopy {device.historyKey->generation(), version,
            snapshots->seal(yes, *device.historyKey, trustBytes,
                std::span<const std::uint8_t>(stateBytes), device.session, *rotated, version)};
        // Derives the declaration that belongs to the rotated keys; it is the value expected both
        // on the device and on the server at the end.
        const auto derived = EmergencyOwnKeys::instance()->generateForShared(*rotated, kDevice);
        const auto declaration3 = derived->declaration();
        derived->dispose();
        rotated->dispose();
        own->dispose();
        if (serverHasNew)
            fresh.keys->identities[kAccount] = declaration3;
        // Counted just before the catch-up, so publishes made during set-up do not blur the
        // result.
        const auto publishes = fresh.keys->publishes;
        // The endpoint now speaks for version 3 and has no sets for it, so catching up also
        // includes filling a new stock of 32.
        receiver.preKeys->version = 3;
        receiver.preKeys->pool.clear();

        const auto outcome = prepare(receiver.pool());
        ASSERT_TRUE(outcome.succeeded()) << message(outcome);
        EXPECT_EQ(device.ownDeclaration(), declaration3);
        EXPECT_EQ(fresh.keys->identities.at(kAccount), declaration3);
        // The device publishes the new declaration once if the server lacks it, and not at all if
        // it is already there.
        EXPECT_EQ(fresh.keys->publishes, publishes + (serverHasNew ? 0 : 1));
        EXPECT_EQ(publishedIds(receiver.held()).size(), 32u);
    }
}

// Four versions are filled alike, so any difference after pruning comes from a version's distance
// to the active one, 4.
TEST(ReceiverStateTest, OldVersionsKeepOnlyTheirArchiveAndPoolsKeepTheirNewestSets)
{
    Json state = {{"schema", 1}, {"activeVersion", 4}, {"nextKeyId", 500},
        {"versions", Json::object()}, {"records", Json::object()}, {"tombstones", Json::array()}};
    for (int version = 1; version <= 4; ++version) {
        Json signal = {{"schema", 1}, {"registration", 7},
            {"identity", "id" + std::to_string(version)}, {"pre", Json::object()},
            {"signed", Json::object()}, {"kyber", Json::object()}, {"public", Json::object()},
            {"peers", {{"a/1", "k"}}}, {"sessions", Json::object()}};
        Json published = Json::array();
        // 120 sets; the first 100 published.
        for (int id = 1; id <= 120; ++id) {
            for (const char *map : {"pre", "signed", "kyber", "public"})
                signal[map][std::to_string(id)] = "x";
            if (id <= 100)
                published.push_back(id);
        }
        state["versions"][std::to_string(version)] = {{"signal", signal}, {"published", published}};
    }
    // prune() returns the ids of the alerts it dropped. There are no records here, so the list is
    // empty although the versions shrink.
    EXPECT_TRUE(receiver_state::prune(state).empty());
    // Two or more versions behind, an entry keeps schema, registration and identity. The identity
    // is what lets a device that missed rotations follow the chain.
    for (const char *old : {"1", "2"}) {
        SCOPED_TRACE(old);
        EXPECT_EQ(state["versions"][old]["signal"],
            (Json {{"schema", 1}, {"registration", 7}, {"identity", std::string("id") + old}}));
        EXPECT_EQ(state["versions"][old]["published"], Json::array());
    }
    // The active version and the one before it keep their sessions, peers and sets, within the
    // limit on the number of sets.
    for (const char *kept : {"3", "4"}) {
        SCOPED_TRACE(kept);
        const auto &entry = state["versions"][kept];
        ASSERT_EQ(entry["signal"]["kyber"].size(), receiver_state::kMaxSets);
        // The 24 oldest published sets went; every unpublished one stayed.
        EXPECT_FALSE(entry["signal"]["kyber"].contains("24"));
        EXPECT_TRUE(entry["signal"]["pre"].contains("25"));
        EXPECT_TRUE(entry["signal"]["public"].contains("120"));
        // Each version had 120 sets, 100 of them published. Dropping 24 leaves 96 sets, and the
        // published list goes from 100 to 76 and now starts at 25, in step with the maps.
        EXPECT_EQ(entry["published"].size(), 76u);
        EXPECT_EQ(entry["published"].front(), 25);
        EXPECT_EQ(entry["signal"]["peers"].size(), 1u);
    }
}

// A time past the year 9999 is written with a sign ("+010000-…"), which as text sorts before
// every year of four digits: pruning compares the times themselves, and the kept alert reads back
// with the time it was written with.
TEST(ReceiverStateTest, PruningDropsTheEarliestAlertEvenBesideOnePastTheYear9999)
{
    const auto far = core::UtcTime::fromCivil({.year = 10000, .month = 1, .day = 2}).toIso8601();
    // Makes sure the written form really starts with a sign, without which the cases below would
    // not test the ordering problem.
    ASSERT_EQ(far.front(), '+');
    const std::string early = "2026-03-01T10:00:00.000Z";
    const std::string later = "2027-03-01T10:00:00.000Z";
    const std::string evenLater = "2028-03-01T10:00:00.000Z";
    const struct
    {
        const char *why;
        std::string accepted, received;
        std::string time; // the alert's time: the earlier of the two
    } cases[] = {
        {"accepted and received after the year 9999", far, far, far},
        {"received after the year 9999", evenLater, far, evenLater},
        {"accepted after the year 9999", far, evenLater, evenLater},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        Json state
            = {{"schema", 1}, {"activeVersion", 1}, {"nextKeyId", 1}, {"versions", Json::object()},
                {"records", Json::object()}, {"tombstones", Json::array()}};
        // Writes the two times as given text, so the signed form reaches prune() exactly as a
        // stored alert would hold it.
        const auto add
            = [&](const std::string &id, const std::string &accepted, const std::string &received) {
                  state["records"][id] = {{"sender", kOtherAccount}, {"senderDevice", kOtherDevice},
                      {"acceptedAt", accepted}, {"receivedAt", received}, {"instruction", "x"}};
              };
        // The far alert has the lowest id, so neither the order of ids nor a comparison of the
        // times as text would pick the right alert to drop.
        const std::string farId = "00000000-0000-4000-8000-000000000001";
        const std::string earlyId = "00000000-0000-4000-8000-000000000002";
        const std::string laterId = "00000000-0000-4000-8000-000000000003";
        add(farId, c.accepted, c.received);
        add(earlyId, early, early);
        add(laterId, later, later);
        // Room for all but one.
        const auto pruned = receiver_state::prune(state, receiver_state::encode(state).size() - 1);
        EXPECT_EQ(pruned, std::vector<std::string> {earlyId});
        const auto alerts = EmergencyReceiverPool::alerts(state);
        ASSERT_EQ(alerts.size(), 2u);
        // Alerts come back earliest first: the one from 2027 leads and the far one, dated 2028 or
        // 10000 depending on the case, comes last.
        EXPECT_EQ(alerts.front().id, laterId);
        EXPECT_EQ(alerts.back().id, farId);
        EXPECT_EQ(alerts.back().acceptedAt, core::UtcTime::parse(c.accepted));
        // In the third case acceptance lies in the year 10000 and receipt in 2028, so the alert's
        // time is the one from 2028, while acceptedAt still reads back as the far date.
        EXPECT_EQ(alerts.back().time(), core::UtcTime::parse(c.time));
    }
}

} // namespace
} // namespace emergency::testing
