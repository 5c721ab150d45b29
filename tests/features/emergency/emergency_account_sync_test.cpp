// The account store synchronizer against a scripted server: optimistic rounds, lost answers,
// replays and declarations that are not this device's.
#include "emergency_engines_fixture.h"

#include <QTimer>
#include <gtest/gtest.h>
#include <limits>
#include <nlohmann/json.hpp>

namespace emergency::testing {
namespace {

using testing_support::settle;

// Finishes as soon as it is called. The co_return makes it a coroutine, so a plain lambda can do
// its work at once and still return the task its hook type asks for.
QCoro::Task<void> noWork()
{
    co_return;
}

// Gives each test a device whose setup has already written store version 1, so a first change to
// the trust goes out as version 2. RotationTest builds on the same start.
struct AccountSyncTest : ::testing::Test
{
    void SetUp() override
    {
        settle(EmergencyOwnKeys::create());
        // The first device's keys, its trust record and store version 1.
        const auto setup = first.setup();
        // A fatal failure here makes GoogleTest skip the test body, so no test runs against a half
        // prepared device.
        ASSERT_TRUE(settle(setup->prepare()).succeeded());
        setup->close();
        ASSERT_EQ(server.store->held->version, 1);
        // Setup itself put version 1 on the server. Clearing the log and the read counter lets the
        // tests count only the traffic of their own synchronizations.
        server.store->sent.clear();
        server.store->gets = 0;
    }
    // Uses a new synchronizer for each call and closes it afterwards, so nothing held in memory,
    // such as a pending copy, reaches the next call. Tests that need a pending copy across two
    // calls keep their own synchronizer instead.
    testing_support::Outcome<EmergencyAccountStoreCopy> sync(Device &device)
    {
        const auto synchronizer = device.synchronizer();
        auto outcome = settle(synchronizer->synchronize());
        synchronizer->close();
        return outcome;
    }

    // Declared before the device because members are built in this order and destroyed in reverse:
    // the device receives a reference to the server.
    AccountServer server;
    Device first {server};
};

TEST_F(AccountSyncTest, WritesOnlyWhenThePeerTrustChanged)
{
    auto unchanged = sync(first);
    ASSERT_TRUE(unchanged.succeeded()) << failureText(unchanged);
    EXPECT_EQ(*unchanged.value, *server.store->held);
    EXPECT_TRUE(server.store->sent.empty());

    // Only now is there something to write. The first call above read the same trust the server
    // already held, so it returned that copy without a put.
    first.pinPeer(9);
    auto changed = sync(first);
    ASSERT_TRUE(changed.succeeded()) << failureText(changed);
    EXPECT_EQ(changed.value->version, 2);
    EXPECT_EQ(*changed.value, *server.store->held);
    EXPECT_EQ(server.store->sent.size(), 1u);
    EXPECT_NE(first.heldPeerTrust().find(kOtherAccount), std::string::npos);
}

// Each round is one get and one put. With every put refused, four rounds give 4 gets and 4 puts,
// then the conflict is handed to the caller instead of looping on.
TEST_F(AccountSyncTest, AServerThatConflictsOnEveryWriteEndsAfterFourRounds)
{
    first.pinPeer(9);
    server.store->alwaysConflict = true;
    const auto synchronizer = first.synchronizer();
    auto outcome = settle(synchronizer->synchronize());
    const auto failure = outcome.failure<EmergencyAccountStoreFailure>();
    ASSERT_TRUE(failure);
    EXPECT_TRUE(failure->versionConflict());
    EXPECT_EQ(failure->message(), "Общий аварийный store изменился. Повторите синхронизацию.");
    EXPECT_EQ(server.store->sent.size(), 4u);
    EXPECT_EQ(server.store->gets, 4);
    // A conflict is a definite answer that the copy was not stored, so nothing is left in doubt
    // and nothing is kept for resending. A network failure is different, as the next test shows.
    EXPECT_FALSE(synchronizer->pendingCopy());
    EXPECT_EQ(server.store->held->version, 1);
}

// After a network failure the device cannot know whether its write arrived. The synchronizer keeps
// the sealed copy and compares it with what the server holds on the next call.
TEST_F(AccountSyncTest, ALostAnswerIsSentAgainOnlyWhileTheServerIsOneBehind)
{
    struct Case
    {
        const char *name;
        FakeAccountStore::Loss loss;
        std::size_t sentAfterRetry;
    };
    // Lost request: the server still holds version 1, one behind the pending version 2, so the
    // copy goes out again and the log counts 2. Lost answer: the server already holds version 2,
    // equal to the pending copy, so the count stays at 1.
    for (const auto &c : {Case {"request lost", FakeAccountStore::Loss::Request, 2},
             Case {"answer lost", FakeAccountStore::Loss::Answer, 1}}) {
        SCOPED_TRACE(c.name);
        AccountServer fresh;
        Device device {fresh};
        ASSERT_TRUE(settle(device.setup()->prepare()).succeeded());
        fresh.store->sent.clear();
        device.pinPeer(9);
        fresh.store->lose = c.loss;
        // Both calls must go through this one object because the pending copy lives in it.
        const auto synchronizer = device.synchronizer();
        auto lost = settle(synchronizer->synchronize());
        ASSERT_TRUE(lost.failure<EmergencyAccountStoreFailure>());
        EXPECT_TRUE(lost.failure<EmergencyAccountStoreFailure>()->network());
        ASSERT_TRUE(synchronizer->pendingCopy());
        // Copied by value, since the successful retry below empties pendingCopy().
        const auto pending = *synchronizer->pendingCopy();
        EXPECT_EQ(pending.version, 2);

        auto retried = settle(synchronizer->synchronize());
        ASSERT_TRUE(retried.succeeded());
        EXPECT_EQ(*retried.value, pending);
        EXPECT_EQ(*fresh.store->held, pending);
        EXPECT_EQ(fresh.store->sent.size(), c.sentAfterRetry);
        // The copy sent again is the same sealed text, not a new seal.
        EXPECT_EQ(fresh.store->sent.back(), pending);
        EXPECT_FALSE(synchronizer->pendingCopy());
    }
}

// A pending version 2 may be resent only over version 1. Once the server holds some other version
// 2, resending would compete with a newer state, so the synchronizer gives up its copy and starts
// from the one it reads.
TEST_F(AccountSyncTest, APendingCopyIsDroppedOnceTheServerMovedOn)
{
    first.pinPeer(9);
    server.store->lose = FakeAccountStore::Loss::Request;
    const auto synchronizer = first.synchronizer();
    ASSERT_FALSE(settle(synchronizer->synchronize()).succeeded());
    const auto pending = *synchronizer->pendingCopy();
    // Another synchronizer of the device writes version 2 meanwhile, with more trust.
    first.pinPeer(10, "2b3c4d5e-6f7a-4b8c-9d0e-1f2a3b4c5d6e");
    // This call has a synchronizer of its own that knows nothing of the pending copy, so it seals
    // a separate version 2 from the device's current trust, which includes both pins.
    ASSERT_TRUE(sync(first).succeeded());
    const auto written = *server.store->held;
    ASSERT_EQ(written.version, 2);
    // Both copies carry version 2, so only the ciphertext can tell which of them the server and
    // the later result hold.
    ASSERT_NE(written.ciphertext, pending.ciphertext);
    server.store->sent.clear();

    auto outcome = settle(synchronizer->synchronize());
    ASSERT_TRUE(outcome.succeeded());
    EXPECT_EQ(*outcome.value, written);
    // The copy read from the server already contains both pins, so after the pending one is
    // dropped there is no change left to write.
    EXPECT_TRUE(server.store->sent.empty());
    EXPECT_FALSE(synchronizer->pendingCopy());
}

// Each sync() call uses a new synchronizer, yet version 2 is still remembered. The highest version
// seen is therefore kept on the device, outside the synchronizer, and a server offering version 1
// or no store at all is refused.
TEST_F(AccountSyncTest, NeverTakesACopyOlderThanOneThisDeviceHasSeen)
{
    const auto version1 = *server.store->held;
    first.pinPeer(9);
    ASSERT_TRUE(sync(first).succeeded());
    ASSERT_EQ(server.store->held->version, 2);
    struct Case
    {
        const char *name;
        std::optional<EmergencyAccountStoreCopy> served;
    };
    for (const auto &c :
        {Case {"the older copy replayed", version1}, Case {"the store lost", std::nullopt}}) {
        SCOPED_TRACE(c.name);
        server.store->held = c.served;
        server.store->sent.clear();
        // Gives the device a change it would want to send. Without it, an empty log could simply
        // mean there was nothing to write.
        first.pinPeer(10, "2b3c4d5e-6f7a-4b8c-9d0e-1f2a3b4c5d6e");
        auto outcome = sync(first);
        EXPECT_TRUE(outcome.failedWith<EmergencyTrustStoreFailure>());
        EXPECT_TRUE(server.store->sent.empty());
    }
}

// Before it syncs, the device compares the declaration published for its account with its own. A
// missing one, or one that differs without a proven rotation, stops the synchronization.
TEST_F(AccountSyncTest, RefusesAServerDeclarationThatIsNotThisDevices)
{
    // A copy, because the loop overwrites and erases the map entry and the last step needs the
    // original back.
    const auto own = server.keys->identities.at(kAccount);
    // Keeps the identity key and the recipient key version and changes only the signing root, so
    // the refusal can't come from either of those two values.
    auto otherRoot = signedDeclaration(0x31, own.identityKey, own.recipientKeyVersion);
    auto lower = own;
    lower.recipientKeyVersion = 0;
    auto resigned = own;
    // Differs from the device's own declaration only in the signature. An equal version number is
    // not enough; the declaration itself has to match.
    resigned.signature = signWithSeed(0x31, "other");
    struct Case
    {
        const char *name;
        std::optional<EmergencyIdentityDeclaration> published;
    };
    for (const auto &c : {Case {"nothing published", std::nullopt},
             Case {"another root", otherRoot}, Case {"a lower recipient key version", lower},
             Case {"the same version, another declaration", resigned}}) {
        SCOPED_TRACE(c.name);
        if (c.published)
            server.keys->identities[kAccount] = *c.published;
        else
            server.keys->identities.erase(kAccount);
        EXPECT_TRUE(sync(first).failedWith<EmergencyAccountSyncFailure>());
    }
    // With the original restored the same device synchronizes again, so the refusals came from the
    // declaration alone and left no lasting mark.
    server.keys->identities[kAccount] = own;
    EXPECT_TRUE(sync(first).succeeded());
}

// The first put carries peer 9 only. Peer 10 is pinned while that put is running, so the
// synchronizer has to look at the trust again after the write and go round once more.
TEST_F(AccountSyncTest, TrustChangedWhileAWriteIsInFlightGoesOutInAnotherRound)
{
    first.pinPeer(9);
    bool once = true;
    server.store->onPut = [this, &once]() -> QCoro::Task<void> {
        // std::exchange yields true on the first put and false afterwards, so only the first write
        // is disturbed.
        if (std::exchange(once, false))
            first.pinPeer(10, "2b3c4d5e-6f7a-4b8c-9d0e-1f2a3b4c5d6e");
        return noWork();
    };
    auto outcome = sync(first);
    ASSERT_TRUE(outcome.succeeded());
    // Version 1 from setup, 2 with the first pin, 3 with the second: two puts in one synchronize()
    // call.
    EXPECT_EQ(outcome.value->version, 3);
    EXPECT_EQ(server.store->sent.size(), 2u);
    EXPECT_NE(
        first.heldPeerTrust().find("2b3c4d5e-6f7a-4b8c-9d0e-1f2a3b4c5d6e"), std::string::npos);
}

// The owner, session and history key are all good when the call starts and go bad during the get.
// The test therefore covers the check after the wait, not the one at the start.
TEST_F(AccountSyncTest, AStaleOwnerSessionOrHistoryKeyClosesItMidway)
{
    struct Case
    {
        const char *name;
        std::function<void(Device &)> spoil;
    };
    const std::vector<Case> cases {
        {"owner no longer current", [](Device &d) { d.ownerCurrent = false; }},
        {"session locked", [](Device &d) { d.session->dispose(); }},
        {"history key disposed", [](Device &d) { d.historyKey->dispose(); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case leaves its device unusable, with a disposed session or key for example, so
        // every case needs a fresh server and device.
        AccountServer fresh;
        Device device {fresh};
        ASSERT_TRUE(settle(device.setup()->prepare()).succeeded());
        device.pinPeer(9);
        fresh.store->sent.clear();
        // Installed after setup has finished; otherwise a get made by the setup could already
        // trigger the spoiling.
        fresh.store->onGet = [&device, &c]() -> QCoro::Task<void> {
            c.spoil(device);
            return noWork();
        };
        const auto synchronizer = device.synchronizer();
        auto outcome = settle(synchronizer->synchronize());
        EXPECT_TRUE(outcome.failedWith<EmergencyAccountSyncFailure>());
        EXPECT_TRUE(synchronizer->closed());
        // A new pin was waiting to be written, so an empty log shows that the work stopped between
        // the get and the put.
        EXPECT_TRUE(fresh.store->sent.empty());
        // Closing is final: a later call on the same synchronizer fails in the same way.
        EXPECT_TRUE(settle(synchronizer->synchronize()).failedWith<EmergencyAccountSyncFailure>());
    }
}

// The cleanup starts while the synchronization is held inside its get, and has to end it before
// anything is written.
TEST_F(AccountSyncTest, TheAccountCleanUpClosesARunningSynchronization)
{
    first.pinPeer(9);
    core::session::Completion gate;
    server.store->onGet = [&gate]() -> QCoro::Task<void> { co_await gate; };
    const auto synchronizer = first.synchronizer();
    auto running = synchronizer->synchronize();
    // A QCoro task starts running when it is called, so the get is already waiting on the gate.
    // The timer fires only once settle() runs the event loop, which is after cleanup() below has
    // begun.
    QTimer::singleShot(0, [&gate] { gate.fire(); });
    const core::session::PinOperationBarrier::Body wipe = [] { return noWork(); };
    auto cleanup = first.barrier.cleanup(kAccount, wipe);
    EXPECT_FALSE(settle(std::move(running)).succeeded());
    EXPECT_TRUE(settle(std::move(cleanup)).succeeded());
    EXPECT_TRUE(synchronizer->closed());
    EXPECT_TRUE(server.store->sent.empty());
}

// Starts two synchronizations on one device while the first is held in its get. The second must
// wait until the first has ended, put included.
TEST_F(AccountSyncTest, SynchronizationsOfOneDeviceNeverOverlap)
{
    first.pinPeer(9);
    core::session::Completion gate;
    int inside = 0;
    int most = 0;
    server.store->onGet = [&]() -> QCoro::Task<void> {
        // Counts the rounds between their get and their put. If the two ran together, the second
        // get would come before the first put and raise the count to 2; run in turn, it goes 1, 0,
        // 1.
        most = std::max(most, ++inside);
        // Only a get that arrives before the timer fires waits here. Later ones pass straight
        // through.
        if (!gate.fired())
            co_await gate;
    };
    server.store->onPut = [&]() -> QCoro::Task<void> {
        --inside;
        return noWork();
    };
    const auto a = first.synchronizer();
    const auto b = first.synchronizer();
    auto one = a->synchronize();
    auto two = b->synchronize();
    QTimer::singleShot(0, [&gate] { gate.fire(); });
    auto earlier = settle(std::move(one));
    auto later = settle(std::move(two));
    ASSERT_TRUE(earlier.succeeded());
    ASSERT_TRUE(later.succeeded());
    EXPECT_EQ(most, 1);
    // The second found the first's write and had nothing to add.
    EXPECT_EQ(*later.value, *earlier.value);
    EXPECT_EQ(server.store->sent.size(), 1u);
}

// A new write needs the version after the current one, and no int64 follows the maximum. The
// device must refuse instead of overflowing.
TEST_F(AccountSyncTest, ABaseVersionAtTheLimitIsRefused)
{
    // The server claims the last version there is, sealed correctly by this device.
    auto shared = std::make_shared<std::shared_ptr<EmergencySharedKeys>>();
    const EmergencyPrivateStore::Current always = [] { return true; };
    auto store
        = *settle(EmergencyPrivateStore::open(first.keychain, first.barrier, first.session, always))
               .value;
    const std::function<QCoro::Task<void>(EmergencyPrivateStore::MaterialPtr)> take
        = [shared](EmergencyPrivateStore::MaterialPtr m) {
              *shared = EmergencySharedKeys::fromOwn(*m);
              return noWork();
          };
    ASSERT_TRUE(settle(store->withMaterial(take)).succeeded());
    store->close();
    const auto snapshots = *settle(EmergencyAccountSnapshot::create()).value;
    const auto trust = first.heldPeerTrust();
    const std::vector<std::uint8_t> bytes(trust.begin(), trust.end());
    const auto last = std::numeric_limits<std::int64_t>::max();
    const std::function<bool()> yes = [] { return true; };
    // The version is given twice, in the copy and to the seal, and both must agree. The copy is
    // then genuine in every respect and only its version can cause the refusal.
    server.store->held = EmergencyAccountStoreCopy {3, last,
        snapshots->seal(
            yes, *first.historyKey, bytes, std::nullopt, first.session, **shared, last)};
    (*shared)->dispose();
    // Makes a write necessary; with unchanged trust the device would have no need of a next
    // version.
    first.pinPeer(9);
    server.store->sent.clear();
    EXPECT_TRUE(sync(first).failedWith<EmergencyAccountSyncFailure>());
    EXPECT_TRUE(server.store->sent.empty());
}

// Another device moved the account to recipient key version 2 and wrote a copy that proves the
// chain from version 1.
struct RotationTest : AccountSyncTest
{
    // The device's own shared keys, taken out of its private store.
    static std::shared_ptr<EmergencySharedKeys> ownShared(Device &device)
    {
        auto shared = std::make_shared<std::shared_ptr<EmergencySharedKeys>>();
        const EmergencyPrivateStore::Current always = [] { return true; };
        auto store = *settle(
            EmergencyPrivateStore::open(device.keychain, device.barrier, device.session, always))
                          .value;
        const std::function<QCoro::Task<void>(EmergencyPrivateStore::MaterialPtr)> take
            = [shared](EmergencyPrivateStore::MaterialPtr m) {
                  *shared = EmergencySharedKeys::fromOwn(*m);
                  return noWork();
              };
        // EXPECT and not ASSERT, because GoogleTest's fatal checks can only be used in functions
        // that return void.
        EXPECT_TRUE(settle(store->withMaterial(take)).succeeded());
        store->close();
        // Disposing the keys is left to the caller, as rotatedCopy() does with them.
        return *shared;
    }
    // A copy at `version` under shared keys of recipient key version 2, whose receiver state
    // archives version 2 and, with `archiveFirst`, version 1. Sets `rotatedDeclaration`.
    EmergencyAccountStoreCopy rotatedCopy(Device &device, std::int64_t version, bool archiveFirst)
    {
        const auto own = ownShared(device);
        const auto next = recipientPair(50);
        // Keeps the settings key and root seed of the device and replaces only the recipient pair,
        // now version 2. The result is the same account after a rotation, not a different account.
        const auto rotated = EmergencySharedKeys::fromBytes(
            kAccount, own->settingsKey().view(), next.view(), 2, own->rootSeed().view());
        nlohmann::json versions;
        // The archived version 1 pair is the one this device holds, which ties the new key to the
        // old one. Without this entry the state lists version 2 alone and the rotation can't be
        // proven.
        if (archiveFirst)
            versions["1"] = {
                {"signal", {{"identity", core::base64::encode(own->recipientKeyPair().view())}}}};
        versions["2"] = {{"signal", {{"identity", core::base64::encode(next.view())}}}};
        const auto state
            = nlohmann::json {{"schema", 1}, {"activeVersion", 2}, {"versions", versions}}.dump();
        const std::vector<std::uint8_t> stateBytes(state.begin(), state.end());
        const auto trust = device.heldPeerTrust();
        const std::vector<std::uint8_t> trustBytes(trust.begin(), trust.end());
        const auto snapshots = *settle(EmergencyAccountSnapshot::create()).value;
        const std::function<bool()> yes = [] { return true; };
        const std::span<const std::uint8_t> stateView(stateBytes);
        EmergencyAccountStoreCopy copy {device.historyKey->generation(), version,
            snapshots->seal(
                yes, *device.historyKey, trustBytes, stateView, device.session, *rotated, version)};
        // Derives the declaration that belongs to the rotated keys, so the tests can compare it
        // with what the device adopts and what the server ends up with.
        const auto derived = EmergencyOwnKeys::instance()->generateForShared(*rotated, kDevice);
        rotatedDeclaration = derived->declaration();
        derived->dispose();
        rotated->dispose();
        own->dispose();
        return copy;
    }

    EmergencyIdentityDeclaration rotatedDeclaration;
};

// Adoption changes the device's own declaration. Publishing is a separate step, needed only if the
// server still shows the old one.
TEST_F(RotationTest, AProvenRotationIsAdoptedAndPublishedOnlyWhileTheServerHasTheOldOne)
{
    struct Case
    {
        const char *name;
        bool serverHasNew;
        bool archiveFirst;
    };
    for (const auto &c : {Case {"the server has the old declaration", false, true},
             Case {"the server has the new declaration", true, true},
             Case {"the chain from version 1 is not archived", false, false}}) {
        SCOPED_TRACE(c.name);
        AccountServer fresh;
        Device device {fresh};
        ASSERT_TRUE(settle(device.setup()->prepare()).succeeded());
        const auto before = device.ownDeclaration();
        // Must come before the server's declaration is arranged, because rotatedCopy() also sets
        // rotatedDeclaration.
        fresh.store->held = rotatedCopy(device, 2, c.archiveFirst);
        if (c.serverHasNew)
            fresh.keys->identities[kAccount] = rotatedDeclaration;
        const auto published = fresh.keys->identities.at(kAccount);
        // Setup has published already, so the test compares against this count and not against
        // zero.
        const auto publishes = fresh.keys->publishes;
        auto outcome = sync(device);
        // An unproven rotation has to leave both sides as they were: the device keeps its
        // declaration and the server keeps its own.
        if (!c.archiveFirst) {
            ASSERT_TRUE(outcome.failure<EmergencyFormatError>()) << failureText(outcome);
            EXPECT_EQ(outcome.failure<EmergencyFormatError>()->message(), kBrokenRotation);
            EXPECT_EQ(device.ownDeclaration(), before);
            EXPECT_EQ(fresh.keys->identities.at(kAccount), published);
            continue;
        }
        ASSERT_TRUE(outcome.succeeded()) << failureText(outcome);
        // The version stays at 2, so adopting the rotation wrote no new copy.
        EXPECT_EQ(outcome.value->version, 2);
        EXPECT_EQ(device.ownDeclaration(), rotatedDeclaration);
        EXPECT_EQ(fresh.keys->identities.at(kAccount), rotatedDeclaration);
        EXPECT_EQ(fresh.keys->publishes, publishes + (c.serverHasNew ? 0 : 1));
    }
}

TEST_F(RotationTest, ADeviceAheadOfTheCopysRecipientKeyIsRefused)
{
    AccountServer fresh;
    Device device {fresh};
    ASSERT_TRUE(settle(device.setup()->prepare()).succeeded());
    // Taken before the synchronization, because afterwards the private store holds the version 2
    // keys.
    const auto old = ownShared(device);
    fresh.store->held = rotatedCopy(device, 2, true);
    ASSERT_TRUE(sync(device).succeeded());
    // A later copy from a device that never moved past version 1.
    const auto trust = device.heldPeerTrust();
    const std::vector<std::uint8_t> trustBytes(trust.begin(), trust.end());
    const auto snapshots = *settle(EmergencyAccountSnapshot::create()).value;
    const std::function<bool()> yes = [] { return true; };
    // Version 3 follows the version 2 already seen, so it does not count as a replay. What is
    // wrong is the older recipient key it was sealed under, version 1 against the device's version
    // 2.
    fresh.store->held = EmergencyAccountStoreCopy {3, 3,
        snapshots->seal(
            yes, *device.historyKey, trustBytes, std::nullopt, device.session, *old, 3)};
    old->dispose();
    fresh.store->sent.clear();
    EXPECT_TRUE(sync(device).failedWith<EmergencyAccountSyncFailure>());
    EXPECT_TRUE(fresh.store->sent.empty());
    EXPECT_EQ(device.ownDeclaration(), rotatedDeclaration);
}

} // namespace
} // namespace emergency::testing
