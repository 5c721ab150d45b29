#include "core/network/http_client_provider.h"
#include "core/session/pin_protocol_failure.h"
#include "core/state/container.h"
#include "core/storage/memory_key_value_store.h"
#include "features/accounts/application/account_providers.h"
#include "features/history/application/pin_access.h"
#include "features/history/crypto/history_crypto.h"
#include "features/history/data/history_api.h"
#include "features/history/data/history_keys.h"
#include "features/pin/application/pin_configuration_service.h"
#include "features/pin/application/pin_providers.h"
#include "features/pin/data/pin_local_index.h"
#include "features/pin/data/pin_protocol_api.h"
#include "features/pin/legacy/legacy_pin_history.h"
#include "history_pin_wiring.h"
#include "settle.h"
#include "stand_in_server.h"

#include <QJsonArray>
#include <QUuid>
#include <functional>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using testing_support::settle;

namespace {

const char kDevice[] = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";

core::SecretBytes bytesOf(std::uint8_t fill)
{
    return core::SecretBytes(std::vector<std::uint8_t>(32, fill));
}

std::optional<core::SecretBytes> some(std::uint8_t fill)
{
    return bytesOf(fill);
}

} // namespace

// The history sees the PIN lock's session as it is, through copies of its own, and its lock
// reaches the PIN lock.
TEST(HistoryPinWiring, TheHistorySeesThePinSessionAndItsLock)
{
    core::state::Container container;
    app::installHistoryPinAccess(container);
    std::shared_ptr<history::PinSessionAccess> seen;
    const auto subscription
        = container.listen<history::PinSessionAccess>(history::historyPinSessionProvider,
            [&](std::shared_ptr<history::PinSessionAccess> value) { seen = std::move(value); });
    seen = container.read(history::historyPinSessionProvider);
    EXPECT_EQ(seen->sessionId(), 0u);
    EXPECT_FALSE(seen->accountId());
    EXPECT_FALSE(seen->localPinKeyFor("a1"));

    const auto controller = container.read(pin::pinSessionProvider);
    controller->unlock("a1", some(1), some(2));
    ASSERT_EQ(seen->accountId(), std::optional<std::string>("a1"));
    const auto first = seen->sessionId();
    EXPECT_NE(first, 0u);
    EXPECT_EQ(seen->pinProofFor("a1"), some(1));
    EXPECT_EQ(seen->localPinKeyFor("a1"), some(2));
    EXPECT_FALSE(seen->pinGrantFor("a1")); // no protocol lease in this session
    EXPECT_FALSE(seen->leaseValid());
    EXPECT_FALSE(seen->pinProofFor("a2")); // another account's session gives nothing

    // A copy handed out is the caller's own: wiping it leaves the session's intact.
    auto copy = seen->localPinKeyFor("a1");
    copy->clear();
    EXPECT_EQ(seen->localPinKeyFor("a1"), some(2));

    // A view kept past the session's end refuses as an expired session, not with stale keys.
    const auto kept = seen;
    seen->lock();
    EXPECT_FALSE(controller->session());
    EXPECT_EQ(seen->sessionId(), 0u);
    try {
        (void)kept->pinProofFor("a1");
        ADD_FAILURE() << "an ended session still gave its proof";
    } catch (const core::session::PinProtocolFailure &failure) {
        EXPECT_EQ(failure.code(), "sessionExpired");
    }

    // A new session never takes the number of the one before.
    controller->unlock("a1", some(3), some(4));
    EXPECT_NE(seen->sessionId(), first);
    EXPECT_NE(seen->sessionId(), 0u);
    EXPECT_EQ(seen->localPinKeyFor("a1"), some(4));
}

// The history's clean-up scopes land in the PIN lock's own index, which log-out clears.
TEST(HistoryPinWiring, TheHistoryRemembersScopesInThePinIndex)
{
    core::state::Container container;
    app::installHistoryPinAccess(container);
    const auto store = std::make_shared<core::MemoryKeyValueStore>();
    const auto factory = container.read(history::pinLocalRecordsProvider);
    ASSERT_TRUE(*factory);
    const auto records = (*factory)("a1", store);
    EXPECT_EQ(settle(records->protectedByPin("a1")).value, false);
    ASSERT_TRUE(settle(records->rememberScope({"a1", kDevice, 7, "c1"})).succeeded());
    ASSERT_TRUE(settle(records->rememberScope({"a1", kDevice, 7, "c1"})).succeeded());
    pin::PinLocalIndex index("a1", store);
    const auto entries = settle(index.entries());
    ASSERT_TRUE(entries.succeeded());
    EXPECT_EQ(*entries.value, std::vector<std::string>({std::string(kDevice) + "/7"}));

    // What the index names tells whether the device keeps its history under the protocol.
    const history::PinEnvelopeIdentity other {"a1", kDevice, 7, "another credential"};
    const auto keeps = [&] { return settle(records->keepsProtocolHistory("a1")).value; };
    EXPECT_EQ(keeps(), false);
    store->put(history::HistoryKeys::protocolResetName(other), "c1");
    EXPECT_EQ(keeps(), true) << "a new history asked for";
    ASSERT_TRUE(settle(store->remove(history::HistoryKeys::protocolResetName(other))).succeeded());
    store->put(history::HistoryKeys::protocolWrappedKeyName(other), "{}");
    EXPECT_EQ(keeps(), true) << "a record";
    ASSERT_TRUE(
        settle(store->remove(history::HistoryKeys::protocolWrappedKeyName(other))).succeeded());
    store->put(history::HistoryKeys::protocolWrappedKeyName({"a1", kDevice, 8, "c1"}), "{}");
    EXPECT_EQ(keeps(), false) << "a revision the index does not name";
    store->put(pin::PinLocalIndex::key("a1"), "[\"not a scope\"]");
    EXPECT_EQ(keeps(), true) << "an index that cannot be read";
}

// A legacy device with no history key of its own makes one only as the account's sole device
// and only when no other device left a trace of one; otherwise it is sent to the QR link.
TEST(HistoryPinWiring, ALegacyDeviceMakesANewHistoryKeyOnlyAsTheSoleDeviceWithoutATrace)
{
    auto &server = StandInServer::shared();
    server.reset();
    const auto client = core::makeSharedHttpClient(server.origin(), server.sslConfiguration());
    const std::string account = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
    const std::string secret = QUuid::createUuid().toString(QUuid::Id128).toStdString();
    const std::string second = QUuid::createUuid().toString(QUuid::Id128).toStdString();
    server.addAccount(QString::fromStdString(account), QString::fromStdString(secret));
    core::state::Container container;
    container.overrideWithValue(core::httpClientProvider, client);
    app::installHistoryPinAccess(container);
    const auto factory = container.read(pin::pinLegacyHistoryProvider);
    ASSERT_TRUE(*factory);
    const auto open = [&](std::shared_ptr<core::KeyValueStore> keychain) {
        const auto legacy = (*factory)(account, secret, std::move(keychain));
        auto held = settle(legacy->open(std::nullopt, bytesOf(7), [] {}), std::chrono::seconds(30));
        if (held.succeeded()) {
            held.value->dispose();
            return std::string("opened");
        }
        const auto failure = held.failure<core::Failure>();
        return failure ? failure->message() : std::string("unknown failure");
    };

    // A second device that shows up before anything exists leaves nobody to make the key alone.
    server.addAccount(QString::fromStdString(account), QString::fromStdString(secret),
        QJsonObject {{"devices",
            QJsonArray {QJsonObject {{"deviceSecret", QString::fromStdString(second)}}}}});
    ASSERT_TRUE(settle(pin::PinProtocolApi(client, secret).currentDevice()).succeeded());
    ASSERT_TRUE(settle(pin::PinProtocolApi(client, second).currentDevice()).succeeded());
    EXPECT_EQ(open(std::make_shared<core::MemoryKeyValueStore>()),
        "Подключите устройство через QR, чтобы сохранить общий ключ истории.");
    EXPECT_TRUE(server.log("POST", "/api/v1/history/key").isEmpty()) << "no key was made";

    // Alone, the device makes the account's key.
    server.reset();
    server.addAccount(QString::fromStdString(account), QString::fromStdString(secret));
    const auto keychain = std::make_shared<core::MemoryKeyValueStore>();
    EXPECT_EQ(open(keychain), "opened");
    EXPECT_EQ(open(keychain), "opened") << "and opens it again";

    // A keychain without the local forms, while the server holds its share or a device half
    // is left here, is a device that must be linked, not one that starts a history.
    EXPECT_EQ(open(std::make_shared<core::MemoryKeyValueStore>()),
        "Ключ истории не найден. Подключите устройство через QR.");
    server.reset();
    server.addAccount(QString::fromStdString(account), QString::fromStdString(secret));
    const auto halfOnly = std::make_shared<core::MemoryKeyValueStore>();
    halfOnly->put(history::HistoryKeys::deviceKeyName(account), "half");
    EXPECT_EQ(open(halfOnly), "Ключ истории не найден. Подключите устройство через QR.");
}

// A keychain that hears when one entry is read: what is awaited then can be cancelled then.
class ReadHook final : public core::KeyValueStore
{
public:
    ReadHook(
        std::shared_ptr<core::KeyValueStore> inner, std::string name, std::function<void()> heard)
        : m_inner(std::move(inner))
        , m_name(std::move(name))
        , m_heard(std::move(heard))
    { }
    QCoro::Task<std::optional<std::string>> read(std::string key) override
    {
        auto value = co_await m_inner->read(key);
        if (key == m_name)
            m_heard();
        co_return value;
    }
    QCoro::Task<void> write(std::string key, std::string value) override
    {
        co_await m_inner->write(std::move(key), std::move(value));
    }
    QCoro::Task<void> remove(std::string key) override { co_await m_inner->remove(std::move(key)); }

private:
    std::shared_ptr<core::KeyValueStore> m_inner;
    std::string m_name;
    std::function<void()> m_heard;
};

// The move of a legacy device to the six-digit PIN is cancelled while the opening of its history
// waits: for the server's share, for the device half or for the sole device's answer. Nothing is
// then made on the server nor stored here, and the opening fails as cancelled.
TEST(HistoryPinWiring, ACancelWhileALegacyHistoryOpensMakesNoKey)
{
    auto &server = StandInServer::shared();
    const auto client = core::makeSharedHttpClient(server.origin(), server.sslConfiguration());
    const struct
    {
        const char *why;
        QString path; // a server wait, held until the cancel; empty: the device half's read
    } cases[] = {
        {"the server's share", QStringLiteral("/api/v1/history/key")},
        {"the device half", {}},
        {"the sole device's answer", QStringLiteral("/api/v1/devices")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        server.reset();
        const std::string account
            = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
        const std::string secret = QUuid::createUuid().toString(QUuid::Id128).toStdString();
        server.addAccount(QString::fromStdString(account), QString::fromStdString(secret));
        core::state::Container container;
        container.overrideWithValue(core::httpClientProvider, client);
        app::installHistoryPinAccess(container);
        bool cancelled = false;
        const auto keychain = std::make_shared<core::MemoryKeyValueStore>();
        std::shared_ptr<core::KeyValueStore> store = keychain;
        if (c.path.isEmpty())
            store = std::make_shared<ReadHook>(keychain,
                history::HistoryKeys::deviceKeyName(account), [&cancelled] { cancelled = true; });
        const auto legacy
            = (*container.read(pin::pinLegacyHistoryProvider))(account, secret, store);
        const std::function<void()> current = [&cancelled] {
            if (cancelled)
                throw core::session::PinProtocolFailure(
                    "cancelled", "Переход на новый PIN отменён.");
        };
        if (!c.path.isEmpty())
            server.delayNext("GET", c.path, 1500);
        auto opening = legacy->open(std::nullopt, bytesOf(7), current);
        if (!c.path.isEmpty()) {
            ASSERT_TRUE(spinUntil([&] { return !server.log("GET", c.path).isEmpty(); }));
            cancelled = true;
        }
        auto held = settle(std::move(opening), std::chrono::seconds(30));
        if (held.succeeded())
            held.value->dispose();
        EXPECT_TRUE(server.log("POST", "/api/v1/history/key").isEmpty()) << "no key was made";
        for (const auto &[name, value] : keychain->entries())
            EXPECT_EQ(name.rfind("zemaro.history.", 0), std::string::npos) << name << " was stored";
        const auto failure = held.failure<core::session::PinProtocolFailure>();
        EXPECT_EQ(failure ? failure->code() : "", "cancelled");
    }
}

// The program's history binding of a PIN configuration: a record that an earlier, never
// activated prepare left for the same revision (another credential) does not block the wrap, and
// the key opened through the new credential must be the key the device holds.
TEST(HistoryPinWiring, ABindingWrapsOverAnEarlierPrepareAndChecksTheKeyUnderTheNewCredential)
{
    auto &server = StandInServer::shared();
    server.reset();
    const auto client = core::makeSharedHttpClient(server.origin(), server.sslConfiguration());
    const std::string account = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
    const auto deviceSecret = accounts::DeviceSecret::generate();
    const std::string secret(deviceSecret.text());
    server.addAccount(QString::fromStdString(account), QString::fromStdString(secret));
    core::state::Container container;
    container.overrideWithValue(core::httpClientProvider, client);
    container.overrideWithValue(accounts::activeAccountProvider,
        std::make_shared<accounts::StoredAccount>(accounts::StoredAccount {account, "anna.k",
            std::nullopt, deviceSecret, accounts::AccountPhase::Active, core::UtcTime::now()}));
    app::installHistoryPinAccess(container);
    const auto keychain = std::make_shared<core::MemoryKeyValueStore>();
    const auto legacy = (*container.read(pin::pinLegacyHistoryProvider))(account, secret, keychain);
    auto held = settle(legacy->open(std::nullopt, bytesOf(7), [] {}), std::chrono::seconds(30));
    ASSERT_TRUE(held.succeeded());
    const auto binding = held.value->binding;
    const auto failures = pin::pinHistoryWrapFailures(
        "recoveryIncomplete", "Не удалось подготовить историю.", "Ключ истории изменился.");
    const auto failureOf = [](auto outcome) {
        const auto failure = outcome.template failure<core::Failure>();
        return failure ? failure->message() : std::string(outcome.succeeded() ? "" : "unknown");
    };
    const auto check = [&](const history::PinEnvelopeIdentity &identity) {
        pin::PinProtocolAccess access {core::SecretBytes::random(32),
            core::UtcTime::fromMicroseconds(
                core::UtcTime::now().microsecondsSinceEpoch() + 60'000'000)};
        return failureOf(
            settle(binding->checkUnder(keychain, identity, bytesOf(9), std::move(access), failures),
                std::chrono::seconds(30)));
    };

    const history::PinEnvelopeIdentity earlier {account, kDevice, 1, "credential-a"};
    const history::PinEnvelopeIdentity later {account, kDevice, 1, "credential-b"};
    ASSERT_EQ(failureOf(settle(binding->wrapForRevision(keychain, earlier, bytesOf(8), failures),
                  std::chrono::seconds(30))),
        "");
    EXPECT_EQ(failureOf(settle(binding->wrapForRevision(keychain, later, bytesOf(9), failures),
                  std::chrono::seconds(30))),
        "");
    EXPECT_EQ(check(later), "");

    // The same revision's record now seals another key of the same generation.
    const auto crypto = settle(history::HistoryCrypto::create());
    ASSERT_TRUE(crypto.succeeded());
    const auto name = history::HistoryKeys::protocolWrappedKeyName(later);
    const auto record = nlohmann::json::parse(*keychain->peek(name));
    ASSERT_TRUE(settle(keychain->remove(name)).succeeded());
    history::HistoryKeys::Options options;
    options.localKey = std::make_shared<core::SecretBytes>(bytesOf(9));
    options.envelopeIdentity = later;
    history::HistoryKeys other(account, keychain,
        std::make_shared<history::HistoryApi>(
            client, secret, history::HistoryApi::PinCredentials {}),
        *crypto.value, std::move(options));
    ASSERT_TRUE(
        settle(other.importKey(core::SecretBytes::random(32), record["generation"].get<int>()))
            .succeeded());
    EXPECT_EQ(check(later), "Ключ истории изменился.");
    held.value->dispose();
}
