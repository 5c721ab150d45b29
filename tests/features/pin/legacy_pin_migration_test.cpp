// The move of a four-digit PIN device to the six-digit scheme against the stand-in server and the
// real PIN library: confirm, register, activate, unlock; interrupted at each step and resumed the
// way a restarted program resumes it; cancelled; and the first PIN of a device without one.
#include "core/crypto/sealing.h"
#include "core/encoding/base64.h"
#include "core/state/container.h"
#include "features/pin/application/pin_history_hooks.h"
#include "features/pin/application/pin_providers.h"
#include "features/pin/data/pin_transition_store.h"
#include "features/pin/domain/pin_bytes.h"
#include "features/pin/legacy/legacy_pin_history.h"
#include "features/pin/legacy/pin_migration.h"
#include "features/pin/legacy/pin_unlock_service.h"
#include "features/pin/presentation/pin_gate_services.h"
#include "features/pin/presentation/pin_legacy_gate.h"
#include "pin_fixture.h"

#include <QJsonObject>

namespace pin::test {

namespace {

std::string wrappedName(const PinEnvelopeIdentity &identity)
{
    return "zemaro.history.wrapped.v4." + identity.accountId + "." + identity.deviceId + "."
        + std::to_string(identity.revision);
}

// The account's history key as the history area would keep it: one key for the account, wrapped
// for each PIN configuration under the device's local key.
class KeptHistory final : public PinLegacyHistory
{
public:
    KeptHistory(std::string accountId, std::shared_ptr<core::MemoryKeyValueStore> store)
        : m_accountId(std::move(accountId))
        , m_store(std::move(store))
    { }

    QCoro::Task<void> verify(std::optional<core::SecretBytes>) override { co_return; }
    QCoro::Task<void> bind(std::optional<core::SecretBytes>, core::SecretBytes) override
    {
        co_return;
    }
    QCoro::Task<Held> open(
        std::optional<core::SecretBytes>, core::SecretBytes, std::function<void()>) override
    {
        ++opens;
        if (failOpen)
            throw PinProtocolFailure("invalidResponse", "История недоступна.");
        auto binding = std::make_shared<PinHistoryBinding>();
        binding->accountId = m_accountId;
        binding->wrapForRevision
            = [key = std::make_shared<core::SecretBytes>(key.copy())](
                  std::shared_ptr<core::KeyValueStore> store, PinEnvelopeIdentity identity,
                  core::SecretBytes localKey,
                  [[maybe_unused]] PinHistoryWrapFailures failures) -> QCoro::Task<void> {
            const auto sealed
                = core::sealing::seal(localKey.view(), key->view(), wrappedName(identity));
            co_await store->write(wrappedName(identity), core::base64::encode(sealed));
        };
        ++held;
        co_return Held {binding, [this] { --held; }};
    }

    // The history key opens under `identity` with `localKey`.
    bool readable(const PinEnvelopeIdentity &identity, const core::SecretBytes &localKey) const
    {
        const auto text = m_store->peek(wrappedName(identity));
        if (!text)
            return false;
        const auto sealed = core::base64::decode(*text);
        const auto opened = core::sealing::open(localKey.view(), *sealed, wrappedName(identity));
        return opened && *opened == key;
    }
    PinHistoryOpener opener()
    {
        return [this](PinEnvelopeIdentity identity, core::SecretBytes localKey,
                   PinProtocolAccess) -> QCoro::Task<PinHistoryOpen> {
            if (!readable(identity, localKey))
                throw PinProtocolFailure("recoveryIncomplete", "Ключ истории не открылся.");
            co_return PinHistoryOpen::Opened;
        };
    }

    core::SecretBytes key = core::SecretBytes::random(32);
    int opens = 0;
    int held = 0;
    bool failOpen = false;

private:
    std::string m_accountId;
    std::shared_ptr<core::MemoryKeyValueStore> m_store;
};

class LegacyPinMigrationTest : public PinRoadTest
{
protected:
    void SetUp() override
    {
        PinRoadTest::SetUp();
        kept = std::make_shared<KeptHistory>(accountId, store);
    }

    PinUnlockService legacy() const
    {
        return PinUnlockService(client, secret, accountId, store, kept);
    }
    // A device on the four-digit PIN: the account PIN on the server, the key sealed on the device.
    void makeLegacyDevice(const char *digits = "1234")
    {
        const auto service = legacy();
        auto configured = settle(service.configure(digits));
        ASSERT_TRUE(configured.succeeded()) << codeOf(configured);
        localKey = configured.value->localKey.copy();
        ASSERT_TRUE(settle(api->status()).value->migrationRequired);
    }
    std::shared_ptr<PinMigration> migration()
    {
        return PinMigration::make({client, secret, accountId, store, native, barrier, kept,
            kept->opener(), {}, openWithoutPin(), [this] { ++gateCancels; }, {}});
    }
    // What the unprotected mode does after the server's switch when the device has no record of
    // the new revision yet: the key comes back from the transition record.
    PinUnprotectedOpen openWithoutPin()
    {
        return [this](std::string device, std::shared_ptr<core::KeyValueStore> keychain,
                   PinTransitionToken) -> QCoro::Task<PinUnprotectedAccess> {
            // Another change of the device's protection, asked for while the switch is confirmed.
            const auto rivalRan = std::make_shared<bool>(false);
            const PinTransitionLock::Action rival
                = [rivalRan](PinTransitionToken) -> QCoro::Task<void> {
                *rivalRan = true;
                co_return;
            };
            rivals.push_back(PinTransitionLock::run(accountId, device, {}, rival));
            rivalsRan.push_back(rivalRan);
            const auto status = co_await api->status();
            const PinConfigurationApi recovery(client, secret, accountId, device);
            auto recovered = co_await recovery.recoverUnprotected(status.revision);
            const PinTransitionStore transitions(keychain, accountId, device);
            auto key = co_await transitions.open(recovered.first, std::move(recovered.second));
            if (openedKey)
                key = openedKey->copy();
            rivalHeldOff = !*rivalRan;
            co_return PinUnprotectedAccess {recovered.first, std::move(key), {}};
        };
    }
    std::vector<QCoro::Task<void>> rivals;
    std::vector<std::shared_ptr<bool>> rivalsRan;
    bool rivalHeldOff = false;
    std::optional<core::SecretBytes> openedKey;
    // What a restarted program does: the server's status decides between the legacy PIN and the
    // new one.
    testing_support::Outcome<PinProtocolUnlock> resume(const char *legacyPin, const char *newPin)
    {
        const auto status = settle(api->status());
        EXPECT_TRUE(status.succeeded());
        if (status.value->migrationRequired) {
            const auto fresh = migration();
            const auto confirmed = settle(fresh->authenticate(legacyPin, std::nullopt));
            EXPECT_TRUE(confirmed.succeeded()) << codeOf(confirmed);
            return settle(fresh->migrate(newPin), std::chrono::seconds(30));
        }
        auto recovery = std::make_shared<PinProtocolRecovery>(store, kept->opener());
        const auto service = PinProtocolUnlockService::make(
            {api, native, envelopes, barrier, accountId, deviceId, {}, {}, recovery, {}, {}});
        return settle(
            service->unlock(pinOf(newPin), status.value->revision), std::chrono::seconds(30));
    }
    // The device ended on the six-digit PIN with its own key, and its history opens.
    void expectMigrated(const testing_support::Outcome<PinProtocolUnlock> &unlocked)
    {
        ASSERT_TRUE(unlocked.succeeded()) << codeOf(unlocked);
        EXPECT_TRUE(unlocked.value->localKey == localKey);
        EXPECT_TRUE(kept->readable(unlocked.value->identity, localKey));
        const auto status = settle(api->status());
        EXPECT_TRUE(status.value->configured);
        EXPECT_FALSE(status.value->migrationRequired);
        EXPECT_EQ(status.value->revision, unlocked.value->identity.revision);
    }

    std::shared_ptr<KeptHistory> kept;
    int gateCancels = 0;
};

} // namespace

TEST_F(LegacyPinMigrationTest, TheLegacyPinMovesToSixDigitsKeepingKeyAndHistory)
{
    makeLegacyDevice();
    const auto moving = migration();
    EXPECT_EQ(codeOf(settle(moving->migrate("135790"))), "invalidInput");
    EXPECT_EQ(codeOf(settle(moving->authenticate("4321", std::nullopt))),
        "other:Неверный локальный PIN.");
    EXPECT_FALSE(moving->prepared());
    ASSERT_TRUE(settle(moving->authenticate("1234", std::nullopt)).succeeded());
    EXPECT_TRUE(moving->prepared());
    EXPECT_EQ(moving->purpose(), "migrate");
    EXPECT_EQ(codeOf(settle(moving->migrate("13579"))), "invalidInput");

    auto unlocked = settle(moving->migrate("135790"), std::chrono::seconds(30));
    expectMigrated(unlocked);
    // What was taken from the old scheme is gone from the migration.
    EXPECT_FALSE(moving->prepared());
    EXPECT_EQ(kept->held, 0);
}

TEST_F(LegacyPinMigrationTest, AnInterruptedMoveResumesAfterARestart)
{
    enum class Stop { WhileConfirming, AfterConfirming, AfterPreparing, AfterActivating };
    const struct
    {
        const char *why;
        Stop stop;
    } cases[] = {
        {"the history does not open while confirming", Stop::WhileConfirming},
        {"the program ends after confirming", Stop::AfterConfirming},
        {"activation never arrives", Stop::AfterPreparing},
        {"the first unlock never starts", Stop::AfterActivating},
    };
    for (const auto &item : cases) {
        SCOPED_TRACE(item.why);
        SetUp();
        makeLegacyDevice();
        {
            const auto moving = migration();
            kept->failOpen = item.stop == Stop::WhileConfirming;
            const auto confirmed = settle(moving->authenticate("1234", std::nullopt));
            kept->failOpen = false;
            if (item.stop == Stop::AfterPreparing)
                server().answerNext("POST", "/api/v2/pin/configuration/activate", 503,
                    QJsonObject {{"code", "unavailable"}}, 2);
            if (item.stop == Stop::AfterActivating)
                server().answerNext(
                    "POST", "/api/v2/pin/attempts", 503, QJsonObject {{"code", "unavailable"}}, 2);
            if (confirmed.succeeded() && item.stop != Stop::AfterConfirming) {
                EXPECT_EQ(
                    codeOf(settle(moving->migrate("135790"), std::chrono::seconds(30))), "offline");
            }
        } // the program ends: everything in memory is gone
        expectMigrated(resume("1234", "135790"));
        EXPECT_EQ(kept->held, 0);
    }
}

TEST_F(LegacyPinMigrationTest, OneStepAtATimeAndACancelEndsTheRunningOne)
{
    makeLegacyDevice();
    const auto moving = migration();
    server().delayNext("GET", "/api/v2/pin", 300);
    auto first = settle(moving->authenticate("1234", std::nullopt), std::chrono::milliseconds(1));
    EXPECT_TRUE(first.timedOut);
    EXPECT_EQ(
        codeOf(settle(moving->authenticate("1234", std::nullopt))), "registrationUnavailable");

    // A clean-up of the account cancels the migration and the gate's attempt.
    const int before = gateCancels;
    auto cleaned = settle(barrier->cleanup(accountId, []() -> QCoro::Task<void> { co_return; }));
    EXPECT_TRUE(cleaned.succeeded()) << codeOf(cleaned);
    EXPECT_GT(gateCancels, before);
    ASSERT_TRUE(spinUntil([&] { return moving->generation() > 0 && kept->held == 0; }));
    EXPECT_FALSE(moving->prepared());

    // A cancel while the history opens leaves nothing held.
    const auto again = migration();
    server().delayNext("GET", "/api/v1/history/key", 300);
    ASSERT_TRUE(settle(again->authenticate("1234", std::nullopt)).succeeded());
    again->cancel();
    EXPECT_FALSE(again->prepared());
    EXPECT_EQ(kept->held, 0);
    EXPECT_EQ(codeOf(settle(again->migrate("135790"))), "invalidInput");
}

TEST_F(LegacyPinMigrationTest, ADeviceWithoutLegacyPinGetsItsFirstSixDigitPin)
{
    // The server still counts the device as legacy, but no four-digit PIN protects it; it kept
    // a key without PIN.
    const LocalPinStore local(accountId, store);
    ASSERT_TRUE(settle(local.remove(localKey.copy())).succeeded());
    const QJsonObject legacyStatus {
        {"status",
            QJsonObject {{"protocolVersion", 1}, {"revision", 0}, {"configured", false},
                {"migrationRequired", true}, {"lockedUntil", QJsonValue::Null}}},
        {"ok", true}};
    const auto fresh = migration();
    EXPECT_EQ(codeOf(settle(fresh->setup("12345"))), "invalidInput");
    server().answerNext("GET", "/api/v2/pin", 200, legacyStatus);
    auto unlocked = settle(fresh->setup("246802"), std::chrono::seconds(30));
    ASSERT_TRUE(unlocked.succeeded()) << codeOf(unlocked);
    EXPECT_TRUE(unlocked.value->localKey == localKey);
    EXPECT_TRUE(kept->readable(unlocked.value->identity, localKey));

    // Without the server's word that the device is legacy, nothing is prepared.
    const auto late = migration();
    EXPECT_EQ(codeOf(settle(late->setup("246802"))), "migrationRequired");
    // A device with a legacy PIN must confirm it first.
    EXPECT_EQ(codeOf(settle(late->skip())), "migrationRequired");
}

TEST_F(LegacyPinMigrationTest, AConfirmedDeviceCanSwitchToWorkingWithoutPin)
{
    makeLegacyDevice();
    const auto moving = migration();
    EXPECT_EQ(codeOf(settle(moving->remove())), "invalidInput");
    ASSERT_TRUE(settle(moving->authenticate("1234", std::nullopt)).succeeded());

    // The removal request is lost after it was sent: the retry uses the same ticket.
    server().answerNext("DELETE", "/api/v2/pin", 503, QJsonObject {{"code", "unavailable"}}, 2);
    EXPECT_EQ(codeOf(settle(moving->remove())), "offline");
    EXPECT_TRUE(moving->removing());
    EXPECT_EQ(codeOf(settle(moving->migrate("135790"))), "pendingConflict");
    const auto prepares = server().log("POST", "/api/v2/pin/configuration").size();
    auto access = settle(moving->remove(), std::chrono::seconds(30));
    ASSERT_TRUE(access.succeeded()) << codeOf(access);
    // The switch and its confirming open are one hold of the device's transition lock: a change
    // asked for meanwhile runs only after both.
    EXPECT_TRUE(rivalHeldOff);
    ASSERT_EQ(rivals.size(), 1u);
    EXPECT_TRUE(settle(std::move(rivals.front())).succeeded());
    EXPECT_TRUE(*rivalsRan.front());
    EXPECT_EQ(server().log("POST", "/api/v2/pin/configuration").size(), prepares);
    EXPECT_TRUE(access.value->localKey == localKey);
    EXPECT_TRUE(kept->readable(access.value->identity, localKey));
    const auto status = settle(api->status());
    EXPECT_FALSE(status.value->configured);
    EXPECT_FALSE(status.value->migrationRequired);
    EXPECT_FALSE(moving->prepared());

    // A device whose opened key is not its own is refused.
    SetUp();
    makeLegacyDevice();
    openedKey = core::SecretBytes::random(32);
    const auto other = migration();
    ASSERT_TRUE(settle(other->authenticate("1234", std::nullopt)).succeeded());
    EXPECT_EQ(codeOf(settle(other->remove(), std::chrono::seconds(30))), "recoveryIncomplete");
}

TEST_F(LegacyPinMigrationTest, TheLockScreensLegacyRouteOpensTheSession)
{
    makeLegacyDevice();
    core::state::Container container;
    container.overrideWithValue<core::HttpClient>(core::httpClientProvider, client);
    container.overrideWithValue<core::KeyValueStore>(pinPreferencesProvider, store);
    container.overrideWithValue<PinNativeClient>(pinNativeClientProvider, native);
    container.overrideWithValue(core::session::pinOperationBarrierProvider, barrier);
    container.overrideWithValue(pinLegacyHistoryProvider,
        std::make_shared<PinLegacyHistoryFactory>(
            [this](std::string, std::string, std::shared_ptr<core::KeyValueStore>) {
                return std::static_pointer_cast<PinLegacyHistory>(kept);
            }));
    container.overrideWithValue(
        pinHistoryOpenerProvider, std::make_shared<PinHistoryOpener>(kept->opener()));
    int cancels = 0;
    auto gate = std::make_unique<PinLegacyGate>(container, accountId, secret, [&] { ++cancels; });

    auto status = settle(gate->status());
    ASSERT_TRUE(status.succeeded()) << codeOf(status);
    EXPECT_TRUE(status.value->configured);
    // A device with a legacy PIN cannot decline it.
    EXPECT_EQ(codeOf(settle(gate->skip())), "migrationRequired");
    EXPECT_EQ(codeOf(settle(gate->confirm("4321", std::nullopt))), "other:Неверный локальный PIN.");
    ASSERT_TRUE(settle(gate->confirm("1234", std::nullopt)).succeeded());
    EXPECT_TRUE(gate->migrating());
    auto done = settle(gate->completeMigration("135790"), std::chrono::seconds(30));
    ASSERT_TRUE(done.succeeded()) << codeOf(done);
    const auto session = container.read(pinSessionProvider)->session();
    ASSERT_TRUE(session && session->identity() && session->localKey());
    EXPECT_TRUE(*session->localKey() == localKey);
    EXPECT_TRUE(kept->readable(*session->identity(), localKey));
    EXPECT_FALSE(gate->migrating());
    container.read(pinSessionProvider)->lock();

    // A device the server still calls legacy, without a legacy PIN, declines: it opens without
    // PIN and the offer is not made again.
    SetUp();
    core::state::Container fresh;
    fresh.overrideWithValue<core::HttpClient>(core::httpClientProvider, client);
    fresh.overrideWithValue<core::KeyValueStore>(pinPreferencesProvider, store);
    fresh.overrideWithValue(core::session::pinOperationBarrierProvider, barrier);
    fresh.overrideWithValue(pinLegacyHistoryProvider,
        std::make_shared<PinLegacyHistoryFactory>(
            [this](std::string, std::string, std::shared_ptr<core::KeyValueStore>) {
                return std::static_pointer_cast<PinLegacyHistory>(kept);
            }));
    fresh.overrideWithValue(
        pinHistoryOpenerProvider, std::make_shared<PinHistoryOpener>(kept->opener()));
    installPinLegacyRoute(fresh);
    // The server holds the device for migration all along, not for one answer.
    server().addAccount(QString::fromStdString(accountId), QString::fromStdString(secret),
        QJsonObject {{"legacy", true}});
    ASSERT_TRUE(settle(api->status()).value->migrationRequired);
    // Through the gate's own seam, as the lock screen reaches it.
    const auto route = (*fresh.read(pinLegacyRouteProvider))({accountId, secret}, [] {});
    ASSERT_FALSE(settle(route->status()).value->configured);
    auto skipped = settle(route->skip(), std::chrono::seconds(30));
    ASSERT_TRUE(skipped.succeeded()) << codeOf(skipped);
    const auto after = settle(api->status());
    EXPECT_FALSE(after.value->configured);
    EXPECT_FALSE(after.value->migrationRequired);
    EXPECT_EQ(after.value->revision, 1);
    const auto open = fresh.read(pinSessionProvider)->session();
    ASSERT_TRUE(open && open->unprotected());
    EXPECT_EQ(store->peek(pinOfferDismissedKey(accountId)), "1");
    // The legacy record without PIN served its last start.
    EXPECT_FALSE(store->peek(LocalPinStore::storageKey(accountId)));
    fresh.read(pinSessionProvider)->lock();

    // "Отключить PIN" of the migration form: the confirmed device opens without PIN.
    SetUp();
    makeLegacyDevice();
    core::state::Container third;
    third.overrideWithValue<core::HttpClient>(core::httpClientProvider, client);
    third.overrideWithValue<core::KeyValueStore>(pinPreferencesProvider, store);
    third.overrideWithValue(core::session::pinOperationBarrierProvider, barrier);
    third.overrideWithValue(pinLegacyHistoryProvider,
        std::make_shared<PinLegacyHistoryFactory>(
            [this](std::string, std::string, std::shared_ptr<core::KeyValueStore>) {
                return std::static_pointer_cast<PinLegacyHistory>(kept);
            }));
    third.overrideWithValue(
        pinHistoryOpenerProvider, std::make_shared<PinHistoryOpener>(kept->opener()));
    installPinLegacyRoute(third);
    auto removing = std::make_unique<PinLegacyGate>(third, accountId, secret, [] {});
    ASSERT_TRUE(settle(removing->status()).succeeded());
    ASSERT_TRUE(settle(removing->confirm("1234", std::nullopt)).succeeded());
    auto removed = settle(removing->removeMigrationPin(), std::chrono::seconds(30));
    ASSERT_TRUE(removed.succeeded()) << codeOf(removed);
    const auto plain = third.read(pinSessionProvider)->session();
    ASSERT_TRUE(plain && plain->unprotected() && plain->localKey());
    EXPECT_TRUE(*plain->localKey() == localKey);
    third.read(pinSessionProvider)->lock();
}

} // namespace pin::test
