// The whole road against the stand-in server: the first device of an account bootstraps and
// publishes, a second device of the same account (sharing its history key) restores and
// publishes its own certificate, both synchronize the shared account store through optimistic
// rounds, lost requests and lost answers, and a third device restores what they agreed on.
#include "emergency_client_fixture.h"
#include "emergency_engines_fixture.h"
#include "features/emergency/data/emergency_account_store_api.h"
#include "features/emergency/data/emergency_keys_api.h"
#include "features/history/data/history_api.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonObject>

namespace emergency::test {
namespace {

using testing_support::settle;
using namespace emergency::testing;

const QString kStorePath = QStringLiteral("/api/v2/emergency/store");
const std::string kPeers[]
    = {"3c4d5e6f-7a8b-4c9d-8e0f-1a2b3c4d5e6f", "4d5e6f7a-8b9c-4dae-8f10-2b3c4d5e6f7a",
        "5e6f7a8b-9cad-4ebf-9021-3c4d5e6f7a8b", "6f7a8b9c-adbe-4fc0-a132-4d5e6f7a8b9c"};

// The store client of a device whose writes a test can hold back, to let another device write
// first.
class HeldWrites final : public EmergencyAccountStoreGateway
{
public:
    explicit HeldWrites(std::shared_ptr<EmergencyAccountStoreApi> api)
        : m_api(std::move(api))
    { }

    QCoro::Task<std::optional<EmergencyAccountStoreCopy>> get() override
    {
        auto reading = m_api->get();
        auto copy = co_await std::move(reading);
        co_return copy;
    }
    QCoro::Task<EmergencyAccountStoreCopy> put(
        EmergencyAccountStoreCopy copy, std::int64_t expectedVersion) override
    {
        if (const auto gate = held) {
            waiting = true;
            co_await *gate;
            waiting = false;
        }
        auto writing = m_api->put(copy, expectedVersion);
        auto answer = co_await std::move(writing);
        co_return answer;
    }

    std::shared_ptr<core::session::Completion> held;
    bool waiting = false;

private:
    std::shared_ptr<EmergencyAccountStoreApi> m_api;
};

// Runs the event loop until `done` holds, at most ten seconds.
void pumpUntil(const std::function<bool()> &done)
{
    QDeadlineTimer deadline(10000);
    while (!done() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

// One device of the account as the program holds it: its own keychain, PIN session and
// clients, the account's history key.
struct RoadDevice
{
    std::string deviceId;
    std::string secret;
    std::shared_ptr<core::MemoryKeyValueStore> keychain
        = std::make_shared<core::MemoryKeyValueStore>();
    core::session::PinOperationBarrier barrier;
    std::shared_ptr<pin::PinSession> session;
    std::shared_ptr<history::HistoryKey> historyKey;
    std::shared_ptr<EmergencyKeysApi> keys;
    std::shared_ptr<EmergencyAccountStoreApi> storeApi;
    std::shared_ptr<HeldWrites> store;
    std::shared_ptr<EmergencyAccountSynchronizer> synchronizer;

    std::shared_ptr<EmergencyOwnSetup> setup()
    {
        const std::function<bool()> owner = [] { return true; };
        return std::make_shared<EmergencyOwnSetup>(
            keychain, barrier, session, historyKey, keys, store, owner);
    }
    // The runtime's synchronizer: one kept across runs, as it keeps its pending copy.
    std::shared_ptr<EmergencyAccountSynchronizer> kept()
    {
        if (!synchronizer) {
            const std::function<bool()> owner = [] { return true; };
            synchronizer = std::make_shared<EmergencyAccountSynchronizer>(
                keychain, barrier, session, historyKey, keys, store, owner);
        }
        return synchronizer;
    }
    testing_support::Outcome<EmergencyAccountStoreCopy> synchronize()
    {
        return settle(kept()->synchronize());
    }
    void pin(std::uint8_t value, const std::string &peer)
    {
        pinPeerIn(keychain, barrier, session, value, peer);
    }
    bool pinned(const std::string &peer) { return pinnedIn(keychain, barrier, session, peer); }
    EmergencyIdentityDeclaration declaration()
    {
        const EmergencyPrivateStore::Current always = [] { return true; };
        auto opened = settle(EmergencyPrivateStore::open(keychain, barrier, session, always));
        EXPECT_TRUE(opened.succeeded()) << failureText(opened);
        auto keys = settle((*opened.value)->publicKeys());
        (*opened.value)->close();
        return keys.value->first;
    }
};

class EmergencyStandInRoadTest : public EmergencyClientTest
{
protected:
    void SetUp() override
    {
        EmergencyClientTest::SetUp();
        settle(EmergencyOwnKeys::create());
        // The stand-in's account fixture: one account, three devices with ids of their own.
        accountId = api::test::newUuid();
        for (auto *d : {&first, &second, &third}) {
            d->deviceId = api::test::newUuid();
            d->secret = "device-" + api::test::newUuid();
        }
        QJsonArray others;
        for (const auto *d : {&second, &third})
            others.append(QJsonObject {{"id", QString::fromStdString(d->deviceId)},
                {"deviceSecret", QString::fromStdString(d->secret)}});
        server().addAccount(QString::fromStdString(accountId), QString::fromStdString(first.secret),
            {{"deviceId", QString::fromStdString(first.deviceId)}, {"devices", others}});
        // The account's history key as the first device created it; the others share it.
        history::HistoryApi history(client(), first.secret);
        const auto share = settle(history.createKey());
        ASSERT_TRUE(share.succeeded()) << failureText(share);
        generation = share.value->generation;
        const auto keyBytes = core::SecretBytes::random(32);
        for (auto *d : {&first, &second, &third}) {
            unprotect({accountId, "", d->secret});
            d->session = sessionOf({accountId, "", d->secret}, d->deviceId);
            d->historyKey = std::make_shared<history::HistoryKey>(
                accountId, generation, keyBytes.copy(), history::HistoryCrypto::instance());
            d->keys = std::make_shared<EmergencyKeysApi>(client(), d->secret, d->session);
            d->storeApi = std::make_shared<EmergencyAccountStoreApi>(
                client(), d->secret, d->session, generation);
            d->store = std::make_shared<HeldWrites>(d->storeApi);
        }
    }

    testing_support::Outcome<EmergencyBootstrapResult> prepare(RoadDevice &device)
    {
        const auto setup = device.setup();
        auto outcome = settle(setup->prepare());
        setup->close();
        return outcome;
    }
    // The ciphertexts of the store writes the server received, in order.
    std::vector<QString> writes()
    {
        std::vector<QString> out;
        for (const auto &entry : server().log("PUT", kStorePath))
            out.push_back(entry.toObject()["body"].toObject()["ciphertext"].toString());
        return out;
    }
    std::int64_t serverVersion()
    {
        const auto held = settle(first.storeApi->get());
        return held.succeeded() && *held.value ? (*held.value)->version : 0;
    }

    std::string accountId;
    std::int64_t generation = 0;
    RoadDevice first, second, third;
};

TEST_F(EmergencyStandInRoadTest,
    TwoDevicesPublishSynchronizeThroughConflictsAndLossesAndAThirdRestores)
{
    // The first device of the account makes the keys, publishes them and writes version 1.
    auto made = prepare(first);
    ASSERT_TRUE(made.succeeded()) << failureText(made);
    const auto declaration = made.value->declaration;
    auto published = settle(second.keys->identity(accountId));
    ASSERT_TRUE(published.succeeded());
    EXPECT_EQ(*published.value, declaration);
    EXPECT_EQ(serverVersion(), 1);

    // The second device holds nothing of its own: it restores the account's keys from the
    // store, publishes its own certificate and finds the store up to date.
    auto joined = prepare(second);
    ASSERT_TRUE(joined.succeeded()) << failureText(joined);
    EXPECT_EQ(joined.value->declaration, declaration);
    EXPECT_EQ(second.declaration(), declaration);
    auto certificate = settle(first.keys->resolve(second.deviceId, 1));
    ASSERT_TRUE(certificate.succeeded()) << failureText(certificate);
    EXPECT_TRUE(*certificate.value);
    EXPECT_EQ(writes().size(), 1u);

    // Both pin a peer; the first's write is held up until the second has written: the server
    // refuses the first's with a conflict and it merges in another round.
    first.pin(21, kPeers[0]);
    second.pin(22, kPeers[1]);
    first.store->held = std::make_shared<core::session::Completion>();
    auto slow = first.kept()->synchronize();
    pumpUntil([this] { return first.store->waiting; });
    ASSERT_TRUE(first.store->waiting);
    auto quick = second.synchronize();
    std::exchange(first.store->held, nullptr)->fire();
    ASSERT_TRUE(quick.succeeded()) << failureText(quick);
    EXPECT_EQ(quick.value->version, 2);
    auto merged = settle(std::move(slow));
    ASSERT_TRUE(merged.succeeded()) << failureText(merged);
    EXPECT_EQ(merged.value->version, 3);
    EXPECT_EQ(writes().size(), 4u);

    // A write whose request is lost stays pending and goes again, the same sealed copy. Qt sends
    // a PUT whose connection closed up to four times, so four are lost.
    first.pin(23, kPeers[2]);
    server().script(
        QJsonObject {{"method", "PUT"}, {"path", kStorePath}, {"drop", true}, {"times", 4}});
    auto dropped = first.synchronize();
    ASSERT_TRUE(dropped.failure<EmergencyAccountStoreFailure>()) << failureText(dropped);
    EXPECT_TRUE(dropped.failure<EmergencyAccountStoreFailure>()->network());
    ASSERT_TRUE(first.synchronizer->pendingCopy());
    const auto pending = *first.synchronizer->pendingCopy();
    EXPECT_EQ(serverVersion(), 3);
    auto resent = first.synchronize();
    ASSERT_TRUE(resent.succeeded()) << failureText(resent);
    EXPECT_EQ(*resent.value, pending);
    EXPECT_EQ(writes().back().toStdString(), pending.ciphertext);

    // A write whose answer is lost took effect: the next run finds it and writes nothing.
    second.pin(24, kPeers[3]);
    server().script(
        QJsonObject {{"method", "PUT"}, {"path", kStorePath}, {"dropAnswer", true}, {"times", 4}});
    auto unanswered = second.synchronize();
    EXPECT_TRUE(unanswered.failure<EmergencyAccountStoreFailure>()) << failureText(unanswered);
    EXPECT_EQ(serverVersion(), 5);
    const auto sent = writes().size();
    auto found = second.synchronize();
    ASSERT_TRUE(found.succeeded()) << failureText(found);
    EXPECT_EQ(found.value->version, 5);
    EXPECT_EQ(writes().size(), sent);
    EXPECT_FALSE(second.synchronizer->pendingCopy());

    // The first device takes the second's last peer in; then a third device, holding nothing,
    // restores the same keys and every peer the two agreed on.
    auto caughtUp = first.synchronize();
    ASSERT_TRUE(caughtUp.succeeded()) << failureText(caughtUp);
    EXPECT_EQ(caughtUp.value->version, 5);
    auto restored = prepare(third);
    ASSERT_TRUE(restored.succeeded()) << failureText(restored);
    EXPECT_EQ(restored.value->declaration, declaration);
    EXPECT_EQ(third.declaration(), declaration);
    for (const auto &peer : kPeers) {
        SCOPED_TRACE(peer);
        EXPECT_TRUE(first.pinned(peer));
        EXPECT_TRUE(second.pinned(peer));
        EXPECT_TRUE(third.pinned(peer));
    }
    EXPECT_EQ(writes().size(), sent);
}

} // namespace
} // namespace emergency::test
