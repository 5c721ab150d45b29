// Bootstrap, restore and the own set-up that chooses between them, device by device.
#include "emergency_engines_fixture.h"

#include <QTimer>
#include <gtest/gtest.h>

namespace emergency::testing {
namespace {

using testing_support::settle;

// Finishes at once. A hook that is a plain function returns it to satisfy the coroutine type, with
// its own body already executed by then.
QCoro::Task<void> noWork()
{
    co_return;
}

// Devices built on the same server share its identities, certificates and store copy, while their
// local records stay separate. That is how a test plays several installations of one account.
struct OwnSetupTest : ::testing::Test
{
    void SetUp() override { settle(EmergencyOwnKeys::create()); }

    // Runs one complete set-up and closes it, so a later call on the same device begins from what
    // was saved and not from an open object. With resolve set, keys that lost to the account's
    // published ones may be replaced.
    testing_support::Outcome<EmergencyBootstrapResult> prepare(Device &device, bool resolve = false)
    {
        const auto setup = device.setup();
        auto outcome = settle(setup->prepare(resolve));
        setup->close();
        return outcome;
    }

    AccountServer server;
    Device first {server};
};

TEST_F(OwnSetupTest, TheFirstDevicePublishesAndWritesStoreVersionOneThenChangesNothing)
{
    auto outcome = prepare(first);
    ASSERT_TRUE(outcome.succeeded());
    const auto declaration = outcome.value->declaration;
    EXPECT_EQ(server.keys->identities.at(kAccount), declaration);
    EXPECT_EQ(first.ownDeclaration(), declaration);
    EXPECT_EQ(server.keys->certificates.at(kDevice).deviceId, kDevice);
    EXPECT_TRUE(first.hasTrustRecord());
    ASSERT_TRUE(server.store->held);
    EXPECT_EQ(server.store->held->version, 1);

    const auto certificate = server.keys->certificates.at(kDevice);
    const auto held = *server.store->held;
    // Forgets the uploads of the first run, so the emptiness check at the end speaks of the second
    // run alone.
    server.store->sent.clear();
    auto again = prepare(first);
    ASSERT_TRUE(again.succeeded()) << failureText(again);
    EXPECT_EQ(again.value->declaration, declaration);
    EXPECT_EQ(server.keys->certificates.at(kDevice), certificate);
    // Compares the whole copy, so a re-encryption of unchanged content would also be noticed.
    EXPECT_EQ(*server.store->held, held);
    EXPECT_TRUE(server.store->sent.empty());
}

TEST_F(OwnSetupTest, ADeviceWithoutKeysRestoresThoseOfTheAccountAndNeverCreatesItsOwn)
{
    ASSERT_TRUE(prepare(first).succeeded());
    // Pinning changes local trust only; the set-up run that follows carries it into the server's
    // copy, from which the new device gets it below.
    first.pinPeer(9);
    ASSERT_TRUE(prepare(first).succeeded());
    const auto published = server.keys->identities.at(kAccount);

    // Starts with a device id of its own and no local records, so everything it ends up with came
    // from the server, apart from the certificate issued for its id.
    Device reinstalled {server, kThirdDevice};
    auto outcome = prepare(reinstalled);
    ASSERT_TRUE(outcome.succeeded());
    EXPECT_EQ(outcome.value->declaration, published);
    EXPECT_EQ(reinstalled.ownDeclaration(), published);
    EXPECT_EQ(server.keys->certificates.at(kThirdDevice).deviceId, kThirdDevice);
    // The peer the first device pinned came with the store.
    const EmergencyTrustStore::Current always = [] { return true; };
    auto trust = *settle(EmergencyTrustStore::open(reinstalled.keychain, reinstalled.barrier,
                             reinstalled.session, always))
                      .value;
    EXPECT_TRUE(*settle(trust->identity(kOtherAccount)).value);
    trust->close();
}

// Every case must fail and leave neither a private nor a trust record, so a failed restore never
// leaves the device half set up.
TEST_F(OwnSetupTest, ARestoreRefusesAnUnusableStoreBeforeWritingAnything)
{
    ASSERT_TRUE(prepare(first).succeeded());
    const auto held = *server.store->held;
    const auto published = server.keys->identities.at(kAccount);
    auto foreign = held;
    foreign.keyGeneration = 4;
    // Keeps the published identity key and changes the root that signs it, so a check of the
    // identity key alone would let it through.
    auto otherRoot = signedDeclaration(0x31, published.identityKey);
    auto tampered = held;
    // Swaps one character for a different one of the base64 alphabet: 'A' becomes 'B' and anything
    // else becomes 'A'. The text still decodes, so the damage has to be found in the encrypted
    // content.
    tampered.ciphertext[10] = tampered.ciphertext[10] == 'A' ? 'B' : 'A';
    struct Case
    {
        const char *name;
        std::optional<EmergencyAccountStoreCopy> copy;
        std::optional<EmergencyIdentityDeclaration> identity;
        // True where the restore itself names the failure, false where the failure has to be of
        // another type.
        bool restoreFailure;
    };
    for (const auto &c : {Case {"no copy", std::nullopt, published, true},
             Case {"a copy of another generation", foreign, published, true},
             Case {"nothing published", held, std::nullopt, true},
             Case {"another root published", held, otherRoot, false},
             Case {"a tampered copy", tampered, published, false}}) {
        SCOPED_TRACE(c.name);
        server.store->held = c.copy;
        if (c.identity)
            server.keys->identities[kAccount] = *c.identity;
        else
            server.keys->identities.erase(kAccount);
        // A new device for each case, so a record found afterwards can only come from this
        // restore.
        Device device {server, kThirdDevice};
        const auto restore = device.restorer();
        auto outcome = settle(restore->restore());
        EXPECT_FALSE(outcome.succeeded());
        EXPECT_EQ(outcome.failedWith<EmergencyAccountRestoreFailure>(), c.restoreFailure);
        EXPECT_FALSE(device.hasPrivateRecord());
        EXPECT_FALSE(device.hasTrustRecord());
    }
}

TEST_F(OwnSetupTest, ARestoreOverATrustRecordThatSawANewerCopyTouchesNoKeys)
{
    ASSERT_TRUE(prepare(first).succeeded());
    // Kept to be served again later as an outdated copy. The pin and second set-up below move the
    // server on to a newer one, which the other device then records in its trust store.
    const auto version1 = *server.store->held;
    first.pinPeer(9);
    ASSERT_TRUE(prepare(first).succeeded());
    Device device {server, kThirdDevice};
    ASSERT_TRUE(prepare(device).succeeded());
    // The private record is lost, the trust record stays; the server serves version 1 again.
    settle(device.keychain->remove(EmergencyPrivateStore::storageKey(kAccount, kThirdDevice)));
    // The device now has no keys, but its trust record remembers a newer version than the one
    // offered. Accepting version 1 would silently drop the peer pinned since.
    server.store->held = version1;
    auto outcome = settle(device.restorer()->restore());
    EXPECT_TRUE(outcome.failedWith<EmergencyTrustStoreFailure>());
    // The trust check has to come before keys are saved, or a refused restore would leave a
    // private record behind.
    EXPECT_FALSE(device.hasPrivateRecord());
}

TEST_F(OwnSetupTest, ASecondCallWhileOneRunsFailsWithoutDisturbingIt)
{
    ASSERT_TRUE(prepare(first).succeeded());
    Device device {server, kThirdDevice};
    core::session::Completion gate;
    // Holds the first reader of the store copy until the gate fires. Once it has fired, later
    // reads pass straight through.
    server.store->onGet = [&gate]() -> QCoro::Task<void> {
        if (!gate.fired())
            co_await gate;
    };
    {
        SCOPED_TRACE("restore");
        const auto restore = device.restorer();
        // QCoro tasks start running when called, so this one is already waiting at the gate when
        // the second call is made on the same object.
        auto running = restore->restore();
        EXPECT_TRUE(settle(restore->restore()).failedWith<EmergencyAccountRestoreFailure>());
        // Fires from the event loop, which turns once settle waits for the first task; until then
        // that task stays suspended.
        QTimer::singleShot(0, [&gate] { gate.fire(); });
        EXPECT_TRUE(settle(std::move(running)).succeeded());
    }
    {
        SCOPED_TRACE("own set-up");
        core::session::Completion again;
        // The first gate has fired and would hold nothing back, so this part needs a new one.
        server.store->onGet = [&again]() -> QCoro::Task<void> {
            if (!again.fired())
                co_await again;
        };
        const auto setup = device.setup();
        auto running = setup->prepare();
        EXPECT_TRUE(settle(setup->prepare()).failedWith<EmergencyOwnSetupFailure>());
        QTimer::singleShot(0, [&again] { again.fire(); });
        EXPECT_TRUE(settle(std::move(running)).succeeded());
        // The refused second call must not close the object the first one was using.
        EXPECT_FALSE(setup->closed());
    }
}

TEST_F(OwnSetupTest, BootstrapRefusals)
{
    // Correctly signed, but by a root that no device in this test holds, so it stands for keys the
    // account got elsewhere.
    auto stranger = signedDeclaration(0x31, b64(filled(5, 33)));
    struct Case
    {
        const char *name;
        bool ownKeys;
        std::optional<EmergencyIdentityDeclaration> published;
        bool allowCreate;
        bool linkRequired;
    };
    for (const auto &c : {Case {"no keys, nothing published, creation not allowed", false,
                              std::nullopt, false, false},
             Case {"no keys while the account has some", false, stranger, true, true},
             Case {"own keys that are not the published ones", true, stranger, true, true}}) {
        SCOPED_TRACE(c.name);
        // A new server for each case lets the publish count below start from zero.
        AccountServer fresh;
        Device device {fresh, kOtherDevice};
        if (c.ownKeys) {
            const EmergencyPrivateStore::Current always = [] { return true; };
            // Gives the device keys of its own without publishing them. The store is closed again
            // so that the bootstrap opens it by itself.
            auto made = settle(EmergencyPrivateStore::initialize(
                device.keychain, device.barrier, device.session, always));
            ASSERT_TRUE(made.succeeded());
            (*made.value)->close();
        }
        if (c.published)
            fresh.keys->identities[kAccount] = *c.published;
        const auto bootstrap = device.bootstrap();
        auto outcome = settle(bootstrap->prepare(c.allowCreate));
        const auto failure = outcome.failure<EmergencyBootstrapFailure>();
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->linkRequired(), c.linkRequired);
        EXPECT_EQ(failure->message(),
            c.linkRequired ? "Подключите аварийные ключи от собственного устройства."
                           : "Не удалось подготовить аварийные ключи.");
        // The private record exists afterwards exactly when it did before: a refused bootstrap
        // neither creates keys nor deletes those already there.
        EXPECT_EQ(device.hasPrivateRecord(), c.ownKeys);
        EXPECT_EQ(fresh.keys->publishes, 0);
        EXPECT_FALSE(device.hasTrustRecord());
    }
}

TEST_F(OwnSetupTest, AConfirmationOfAnotherDeclarationFailsTheBootstrap)
{
    // The server answers the publication with a declaration other than the one sent.
    server.keys->confirmAs = signedDeclaration(0x31, b64(filled(5, 33)));
    auto outcome = settle(first.bootstrap()->prepare(true));
    const auto failure = outcome.failure<EmergencyBootstrapFailure>();
    ASSERT_TRUE(failure);
    EXPECT_FALSE(failure->linkRequired());
    // No certificate was uploaded, so the confirmation is compared before the device key is
    // certified under that root.
    EXPECT_TRUE(server.keys->certificates.empty());
}

TEST_F(OwnSetupTest, APreparedFirstRootThatLostIsReplacedByTheAccountsKeys)
{
    ASSERT_TRUE(prepare(first).succeeded());
    const auto published = server.keys->identities.at(kAccount);
    Device second {server, kOtherDevice};
    // The second device prepared its own first root before it learnt of the first's.
    const EmergencyPrivateStore::Current always = [] { return true; };
    auto made = settle(
        EmergencyPrivateStore::initialize(second.keychain, second.barrier, second.session, always));
    ASSERT_TRUE(made.succeeded());
    (*made.value)->close();

    // Without permission to resolve, the device reports that it needs linking and keeps its own
    // unpublished keys.
    auto lost = prepare(second);
    ASSERT_TRUE(lost.failure<EmergencyBootstrapFailure>());
    EXPECT_TRUE(lost.failure<EmergencyBootstrapFailure>()->linkRequired());
    // With resolve set, the same device gives up its root and takes over the account's keys. The
    // published declaration stays as the first device made it.
    auto resolved = prepare(second, true);
    ASSERT_TRUE(resolved.succeeded()) << failureText(resolved);
    EXPECT_EQ(resolved.value->declaration, published);
    EXPECT_EQ(second.ownDeclaration(), published);
    EXPECT_EQ(server.keys->identities.at(kAccount), published);
}

TEST_F(OwnSetupTest, KeysAndTrustWithoutAPublishedDeclarationFailTheFirstSynchronization)
{
    ASSERT_TRUE(prepare(first).succeeded());
    server.keys->identities.clear();
    EXPECT_TRUE(prepare(first).failedWith<EmergencyAccountSyncFailure>());
    // The single publication is the one from the first set-up. Existing local keys are not
    // published anew when the server has lost the declaration, and the set-up fails instead.
    EXPECT_EQ(server.keys->publishes, 1);
}

TEST_F(OwnSetupTest, ALockWhileAwaitingTheServerClosesTheSetUp)
{
    // Disposes the session while the set-up is asking for the identity, so everything after that
    // answer runs under a lock. The lambda is an ordinary function, and the session is gone before
    // the returned task is awaited.
    server.keys->onIdentity = [this]() -> QCoro::Task<void> {
        first.session->dispose();
        return noWork();
    };
    const auto setup = first.setup();
    auto outcome = settle(setup->prepare());
    EXPECT_FALSE(outcome.succeeded());
    EXPECT_TRUE(setup->closed());
    EXPECT_FALSE(first.hasPrivateRecord());
    // Closing is final: a later call on the same object fails rather than opening it again.
    EXPECT_TRUE(settle(setup->prepare()).failedWith<EmergencyOwnSetupFailure>());
}

} // namespace
} // namespace emergency::testing
