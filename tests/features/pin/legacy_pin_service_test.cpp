// The four-digit PIN service against the stand-in server's legacy routes: status, unlock,
// set-up, change and removal, with a second keychain standing for another device of the
// account, and the history's part recorded by a fake.
#include "core/encoding/base64.h"
#include "core/network/http_client_provider.h"
#include "core/storage/memory_key_value_store.h"
#include "features/pin/domain/pin_failure.h"
#include "features/pin/legacy/legacy_pin_crypto.h"
#include "features/pin/legacy/legacy_pin_history.h"
#include "features/pin/legacy/pin_unlock_service.h"
#include "settle.h"
#include "stand_in_server.h"

#include <QJsonObject>
#include <QUuid>
#include <gtest/gtest.h>

namespace pin::test {

namespace {

// A core::Failure gives its own message; success gives "ok", and what remains is told apart as a
// timeout or a failure of some other type.
template <class T> std::string messageOf(const testing_support::Outcome<T> &outcome)
{
    if (const auto failure = outcome.template failure<core::Failure>())
        return failure->message();
    return outcome.succeeded() ? "ok" : (outcome.timedOut ? "timeout" : "other");
}

// Records what the service asks of the history; a refusal stands for the server refusing the
// proof on the history key.
class RecordingHistory final : public PinLegacyHistory
{
public:
    // The proof is recorded before refuse is looked at, so a refused proof is in the list too. The
    // co_return makes this a coroutine although nothing is awaited: the throw lands in the task
    // and surfaces where the task is awaited, not at the call.
    QCoro::Task<void> verify(std::optional<core::SecretBytes> proof) override
    {
        verified.push_back(proof ? std::optional(proof->copy()) : std::nullopt);
        if (refuse)
            throw PinFailure("Неверный PIN.");
        co_return;
    }
    QCoro::Task<void> bind(
        std::optional<core::SecretBytes> proof, core::SecretBytes localKey) override
    {
        bound.push_back(localKey.copy());
        (void)proof;
        co_return;
    }
    QCoro::Task<Held> open(
        std::optional<core::SecretBytes>, core::SecretBytes, std::function<void()>) override
    {
        throw PinFailure("not used here");
        // Cannot be reached, yet needed: without it the body is no coroutine and the throw would
        // leave open() itself.
        co_return Held {};
    }

    bool refuse = false;
    std::vector<std::optional<core::SecretBytes>> verified;
    std::vector<core::SecretBytes> bound;
};

// Derives the proof apart from the service, so a test can compare it with what the service
// returned or handed to the history. EXPECT is used because gtest's ASSERT macros cannot stand in
// a function that returns a value.
core::SecretBytes proofOf(const char *pin, const Salt &salt)
{
    auto derived = settle(PinCrypto::derive(pin, salt));
    EXPECT_TRUE(derived.succeeded());
    return std::move(*derived.value);
}

// Drives the service, the HTTP client and the local store against the shared server; the history
// is a fake and the keychains are in memory. Each helper builds a new service, so what one helper
// leaves for the next has gone through the keychain, the server or the history. An empty keychain
// argument means this device's store; passing other acts as the second device, and both devices
// share one history.
class LegacyPinServiceTest : public ::testing::Test
{
protected:
    // The server is shared between tests, so it is reset before the account goes in. Account id
    // and secret are new for each test, and server and service get the same pair.
    void SetUp() override
    {
        server().reset();
        client = core::makeSharedHttpClient(server().origin(), server().sslConfiguration());
        accountId = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
        secret = QUuid::createUuid().toString(QUuid::Id128).toStdString();
        server().addAccount(QString::fromStdString(accountId), QString::fromStdString(secret));
    }

    static StandInServer &server() { return StandInServer::shared(); }

    PinUnlockService service(std::shared_ptr<core::MemoryKeyValueStore> keychain = {}) const
    {
        return PinUnlockService(client, secret, accountId, keychain ? keychain : store, history,
            [this] { return now; });
    }
    PinStatus status(std::shared_ptr<core::MemoryKeyValueStore> keychain = {}) const
    {
        const auto s = service(std::move(keychain));
        auto outcome = settle(s.status());
        EXPECT_TRUE(outcome.succeeded()) << messageOf(outcome);
        return outcome.value.value_or(PinStatus {});
    }
    testing_support::Outcome<PinUnlockResult> unlock(const char *pin,
        std::optional<std::string> accountPin = {},
        std::shared_ptr<core::MemoryKeyValueStore> keychain = {}) const
    {
        const auto s = service(keychain);
        // The service takes the status as an argument, so it is fetched first: each unlock here
        // works with the salt and accountPinChanged as they stand at that moment. Without
        // accountPin the proof is made from the local PIN.
        return settle(s.unlock(pin, status(keychain), std::move(accountPin)));
    }
    std::optional<LocalPinRecord> record(std::shared_ptr<core::MemoryKeyValueStore> keychain = {})
    {
        // Reads the keychain past the service. An empty result means there is no record; a failed
        // read gives the same but also fails the test.
        const LocalPinStore local(accountId, keychain ? keychain : store);
        auto read = settle(local.read());
        EXPECT_TRUE(read.succeeded()) << messageOf(read);
        return read.value ? std::move(*read.value) : std::nullopt;
    }
    int requests(const char *method) const
    {
        return int(server().log(method, "/api/v1/pin").size());
    }

    std::shared_ptr<core::HttpClient> client;
    std::string accountId;
    std::string secret;
    std::int64_t now = 1'760'000'000'000;
    std::shared_ptr<core::MemoryKeyValueStore> store
        = std::make_shared<core::MemoryKeyValueStore>();
    // Another device of the account: its own keychain, the same account PIN on the server.
    std::shared_ptr<core::MemoryKeyValueStore> other
        = std::make_shared<core::MemoryKeyValueStore>();
    std::shared_ptr<RecordingHistory> history = std::make_shared<RecordingHistory>();
};

} // namespace

TEST_F(LegacyPinServiceTest, ASetUpProvesThePinToTheServerAndSealsTheKeyOnTheDevice)
{
    EXPECT_EQ(status(), PinStatus {});
    EXPECT_EQ(messageOf(unlock("1234")), "PIN ещё не настроен.");

    const auto s = service();
    auto configured = settle(s.configure("1234"));
    ASSERT_TRUE(configured.succeeded()) << messageOf(configured);
    const auto after = status();
    EXPECT_TRUE(after.configured);
    ASSERT_TRUE(after.salt);
    EXPECT_FALSE(after.accountPinChanged);
    const auto proof = proofOf("1234", *after.salt);
    ASSERT_TRUE(configured.value->proof);
    EXPECT_TRUE(*configured.value->proof == proof);
    // The count covers the refused unlock above as well, so that one never reached the history.
    // The set-up makes one verify with the proof and one bind with the key it returns.
    ASSERT_EQ(history->verified.size(), 1u);
    EXPECT_TRUE(*history->verified[0] == proof);
    ASSERT_EQ(history->bound.size(), 1u);
    EXPECT_TRUE(history->bound[0] == configured.value->localKey);
    const auto local = record();
    ASSERT_TRUE(local && local->isProtected);
    // The record keeps a copy of the server's salt. While the two are equal accountPinChanged
    // stays false; once the server moves to another salt, the difference tells the device that the
    // account PIN has changed.
    EXPECT_EQ(local->serverSalt, after.salt);

    // The same PIN opens the same key; a second set-up is refused before anything is sent.
    auto opened = unlock("1234");
    ASSERT_TRUE(opened.succeeded()) << messageOf(opened);
    EXPECT_TRUE(opened.value->localKey == configured.value->localKey);
    const int posts = requests("POST");
    EXPECT_EQ(
        messageOf(settle(s.configure("5678"))), "На устройстве уже установлен локальный PIN.");
    EXPECT_EQ(requests("POST"), posts);

    // Another device cannot set up a PIN over the account's.
    EXPECT_EQ(messageOf(settle(service(other).configure("5678"))),
        "PIN уже настроен. Введите существующий код.");
}

TEST_F(LegacyPinServiceTest, ADeviceWithoutRecordTakesTheAccountPinAsItsLocalPin)
{
    ASSERT_TRUE(settle(service(other).configure("1234")).succeeded());
    const auto salt = *status().salt;
    auto opened = unlock("1234");
    ASSERT_TRUE(opened.succeeded()) << messageOf(opened);
    EXPECT_TRUE(*opened.value->proof == proofOf("1234", salt));
    EXPECT_EQ(opened.value->localKey.size(), 32u);
    const auto local = record();
    ASSERT_TRUE(local && local->isProtected);
    EXPECT_EQ(local->serverSalt, salt);
    // The fresh key is the one now sealed under the PIN.
    auto again = unlock("1234");
    ASSERT_TRUE(again.succeeded());
    // This unlock found the record written by the first one, so equal keys show that a key is made
    // once and then kept.
    EXPECT_TRUE(again.value->localKey == opened.value->localKey);

    // A refused proof stores nothing.
    history->refuse = true;
    auto third = std::make_shared<core::MemoryKeyValueStore>();
    // The refusal comes from the fake, not from the digits. The missing record below shows that
    // the proof is checked before anything is sealed, so a refused PIN cannot become the local
    // one.
    EXPECT_EQ(messageOf(unlock("9999", {}, third)), "Неверный PIN.");
    EXPECT_FALSE(record(third));
}

TEST_F(LegacyPinServiceTest, AnAccountPinChangedElsewhereIsAskedBesideTheLocalPin)
{
    // This record keeps the first server salt. The change made by the other device moves the
    // server to a new salt, and from then on the two differ.
    ASSERT_TRUE(settle(service().configure("1111")).succeeded());
    auto mine = unlock("1111");
    ASSERT_TRUE(mine.succeeded());
    // The other device takes the account PIN and changes it to 2222.
    ASSERT_TRUE(unlock("1111", {}, other).succeeded());
    ASSERT_TRUE(settle(service(other).change("1111", "2222", std::nullopt)).succeeded());

    const auto changed = status();
    ASSERT_TRUE(changed.accountPinChanged);
    // Local PIN opens the key, the account PIN proves the account.
    history->verified.clear();
    auto both = unlock("1111", "2222");
    ASSERT_TRUE(both.succeeded()) << messageOf(both);
    EXPECT_TRUE(both.value->localKey == mine.value->localKey);
    EXPECT_TRUE(*both.value->proof == proofOf("2222", *changed.salt));
    // Without the account PIN the proof comes from the local PIN.
    auto alone = unlock("1111");
    ASSERT_TRUE(alone.succeeded());
    // A proof of the old PIN under the new salt is not the account's proof; the unlock still
    // succeeds because the fake history accepts what it is given.
    EXPECT_TRUE(*alone.value->proof == proofOf("1111", *changed.salt));

    // Taking the account PIN as the new local PIN sends nothing and rebinds the record.
    const int puts = requests("PUT");
    const int posts = requests("POST");
    // The new PIN and the account PIN are both 2222, so the server has nothing to change. The
    // local record alone is sealed again, under 2222 and with the new server salt, which is what
    // clears accountPinChanged.
    auto taken = settle(service().change("1111", "2222", "2222"));
    ASSERT_TRUE(taken.succeeded()) << messageOf(taken);
    EXPECT_EQ(requests("PUT"), puts);
    EXPECT_EQ(requests("POST"), posts);
    EXPECT_EQ(record()->serverSalt, changed.salt);
    EXPECT_FALSE(status().accountPinChanged);
    auto reopened = unlock("2222");
    ASSERT_TRUE(reopened.succeeded());
    EXPECT_TRUE(reopened.value->localKey == mine.value->localKey);
}

TEST_F(LegacyPinServiceTest, ChangeAndRemovalFollowWhereThePinLives)
{
    ASSERT_TRUE(settle(service().configure("1234")).succeeded());
    auto first = unlock("1234");
    ASSERT_TRUE(first.succeeded());

    // A wrong current PIN is refused locally and counted.
    EXPECT_EQ(messageOf(settle(service().change("4321", "5678", std::nullopt))),
        "Неверный локальный PIN.");
    EXPECT_EQ(
        LocalPinAttempts::parse(*store->peek(LocalPinAttempts::storageKey(accountId))).attempts, 1);

    // A real change moves the server to a new salt; the local key stays.
    auto changed = settle(service().change("1234", "5678", std::nullopt));
    ASSERT_TRUE(changed.succeeded()) << messageOf(changed);
    const auto salt = *status().salt;
    EXPECT_TRUE(*changed.value->proof == proofOf("5678", salt));
    EXPECT_TRUE(changed.value->localKey == first.value->localKey);

    // The server PIN removed elsewhere: a change sets it up again with the new PIN.
    {
        auto proof = proofOf("5678", salt);
        // PinApi is called without the service, so the server loses its PIN while the record on
        // the device stays as it was.
        ASSERT_TRUE(settle(PinApi(client, secret).remove(proof.copy())).succeeded());
    }
    const auto localOnly = status();
    EXPECT_TRUE(localOnly.configured);
    EXPECT_FALSE(localOnly.salt);
    // With no server PIN to replace, the change goes on after the local check and creates one, so
    // the status has a salt again.
    auto again = settle(service().change("5678", "2468", std::nullopt));
    ASSERT_TRUE(again.succeeded()) << messageOf(again);
    EXPECT_TRUE(status().salt);

    // Removal: the server PIN goes, the key stays in the plain record.
    const int deletes = requests("DELETE");
    ASSERT_TRUE(settle(service().remove("2468", std::nullopt)).succeeded());
    EXPECT_EQ(requests("DELETE"), deletes + 1);
    EXPECT_FALSE(status().configured);
    auto plain = record();
    ASSERT_TRUE(plain && !plain->isProtected);
    EXPECT_TRUE(plain->data == first.value->localKey);

    // A set-up now keeps that key.
    auto setUp = settle(service().configure("1357"));
    ASSERT_TRUE(setUp.succeeded()) << messageOf(setUp);
    // One key has now come through a change, a new server PIN, a removal and a set-up. The history
    // is bound to this key, so a step that drew a new one would break the match.
    EXPECT_TRUE(setUp.value->localKey == first.value->localKey);
}

TEST_F(LegacyPinServiceTest, RemovalOfALocalOnlyPinSendsNothing)
{
    // The record is written straight to the keychain without a server salt, and the account has
    // had no PIN on the server.
    const LocalPinStore local(accountId, store);
    const auto key = core::SecretBytes::random(32);
    ASSERT_TRUE(settle(local.protect("1234", key.copy(), std::nullopt)).succeeded());
    const int deletes = requests("DELETE");
    ASSERT_TRUE(settle(service().remove("1234", std::nullopt)).succeeded());
    EXPECT_EQ(requests("DELETE"), deletes);
    const auto plain = record();
    ASSERT_TRUE(plain && !plain->isProtected);
    EXPECT_TRUE(plain->data == key);
}

TEST_F(LegacyPinServiceTest, ServerAnswersAreCheckedAndRefusalsNamed)
{
    // Builds a reply that is whole but for what a row changes. The ok field stands beside the
    // status object, so it can be false over a good salt.
    const auto statusWith = [](QJsonValue salt, bool ok = true) {
        return QJsonObject {{"status",
                                QJsonObject {{"configured", true}, {"salt", salt},
                                    {"lockedUntil", QJsonValue::Null}}},
            {"ok", ok}};
    };
    const std::string damaged = "Сервер вернул повреждённые параметры PIN.";
    const std::string offline = "Нет связи с сервером. Повторите попытку.";
    const std::string unchecked = "Не удалось проверить состояние PIN.";
    // A salt that is not 16 bytes of Base64 counts as damaged and ok false as unchecked, while a
    // reply without a status object or with code 500 reads as no connection. A salt of 15 bytes is
    // just one short of the rule.
    const struct
    {
        const char *why;
        int code;
        QJsonValue body;
        std::string expected;
    } statuses[] = {
        {"salt of 15 bytes", 200,
            statusWith(QString::fromStdString(core::base64::encode(Salt(15, 1)))), damaged},
        {"salt not Base64", 200, statusWith("not base64!!!!!!!!!!!!!!"), damaged},
        {"salt missing", 200, statusWith(QJsonValue::Null), damaged},
        {"ok false", 200,
            statusWith(QString::fromStdString(core::base64::encode(Salt(16, 1))), false),
            unchecked},
        {"not a record", 200, QJsonObject {{"ok", true}}, offline},
        {"server error", 500, QJsonObject {{"code", "internal"}}, offline},
    };
    for (const auto &item : statuses) {
        server().answerNext("GET", "/api/v1/pin", item.code, item.body);
        EXPECT_EQ(messageOf(settle(service().status())), item.expected) << item.why;
    }
    server().answerNextRaw("GET", "/api/v1/pin", 200, QByteArray());
    EXPECT_EQ(messageOf(settle(service().status())), unchecked);

    // A PIN has to be set up from here on, since change checks the current PIN on the device
    // before it turns to the server.
    ASSERT_TRUE(settle(service().configure("1234")).succeeded());
    // At 403 the code field of the body picks the message. The three known codes have their own;
    // an unknown code, an empty body or a list that merely holds a known code falls back to the
    // connection message.
    const struct
    {
        const char *why;
        int code;
        QByteArray body;
        std::string expected;
    } refusals[] = {
        {"pinInvalid", 403, R"({"code":"pinInvalid"})", "Неверный текущий PIN."},
        {"pinChanged", 403, R"({"code":"pinChanged"})", "PIN уже изменён на другом устройстве."},
        {"pinLocked", 403, R"({"code":"pinLocked"})",
            "После неверных попыток ввод PIN временно заблокирован."},
        {"unknown code", 403, R"({"code":"teapot"})", offline},
        {"no body", 403, "", offline},
        {"a list", 403, R"(["pinLocked"])", offline},
    };
    for (const auto &item : refusals) {
        server().answerNextRaw("PUT", "/api/v1/pin", item.code, item.body);
        // Each row can start from 1234 again because a refused PUT leaves the local record sealed
        // under the old PIN.
        EXPECT_EQ(messageOf(settle(service().change("1234", "5678", std::nullopt))), item.expected)
            << item.why;
    }
    server().answerNext("PUT", "/api/v1/pin", 200,
        QJsonObject {{"errors", QJsonObject {{"notConfigured", true}}}, {"ok", false}});
    EXPECT_EQ(messageOf(settle(service().change("1234", "5678", std::nullopt))),
        "PIN уже убран на другом устройстве.");
    server().answerNext("DELETE", "/api/v1/pin", 200, QJsonObject {{"ok", false}});
    // The record is rewritten only after the server agrees, so the unlock below still finds the
    // key sealed under 1234.
    EXPECT_EQ(
        messageOf(settle(service().remove("1234", std::nullopt))), "Сервер отклонил удаление PIN.");
    // Still the first PIN everywhere.
    EXPECT_TRUE(unlock("1234").succeeded());
}

TEST_F(LegacyPinServiceTest, TheLockTimeIsTheLaterOfServerAndDevice)
{
    const LocalPinStore local(accountId, store);
    ASSERT_TRUE(
        settle(local.protect("1234", core::SecretBytes::random(32), std::nullopt)).succeeded());
    // A counter names the salt of the local record it belongs to. Written with another salt it
    // would count as empty, and its lock time would be ignored.
    const auto saltText = core::base64::encode(*record()->salt);
    const auto serverStatus = [](QJsonValue lockedUntil) {
        return QJsonObject {
            {"status",
                QJsonObject {{"configured", true},
                    {"salt", QString::fromStdString(core::base64::encode(Salt(16, 2)))},
                    {"lockedUntil", lockedUntil}}},
            {"ok", true}};
    };
    const auto t = [](std::int64_t ms) { return core::UtcTime::fromMilliseconds(ms); };
    // Times are compared as instants, not as text. In the fourth row midnight at +02:00 is
    // 1'577'829'600'000, two hours before the device's 1'577'836'800'000, so the device wins; in
    // the fifth the server's 1'577'836'800'000 is later than 1'500'000'000'000. The fixture's now
    // lies after all of them, so a lock that has ended is still reported.
    const struct
    {
        QJsonValue server;
        std::optional<std::int64_t> device;
        std::optional<core::UtcTime> expected;
    } cases[] = {
        {QJsonValue::Null, std::nullopt, std::nullopt},
        {"2020-01-01T00:00:00Z", std::nullopt, t(1'577'836'800'000)},
        {QJsonValue::Null, 1'000'000'000'000, t(1'000'000'000'000)},
        // Both in the past: still the later one.
        {"2020-01-01T00:00:00+02:00", 1'577'836'800'000, t(1'577'836'800'000)},
        {"2020-01-01T00:00:00Z", 1'500'000'000'000, t(1'577'836'800'000)},
    };
    for (const auto &item : cases) {
        ASSERT_TRUE(settle(store->remove(LocalPinAttempts::storageKey(accountId))).succeeded());
        if (item.device)
            store->put(LocalPinAttempts::storageKey(accountId),
                LocalPinAttempts::write({saltText, 0, 1, item.device}));
        server().answerNext("GET", "/api/v1/pin", 200, serverStatus(item.server));
        const auto s = status();
        EXPECT_EQ(s.lockedUntil, item.expected);
        // The device's record is bound to no server salt: the account PIN is asked.
        EXPECT_TRUE(s.accountPinChanged);
    }
}

} // namespace pin::test
