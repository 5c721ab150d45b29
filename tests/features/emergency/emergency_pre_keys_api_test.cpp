// EmergencyPreKeysApi against the stand-in server: publishing a pool and reading its stock, the
// answers it refuses, the session it needs, and the bundle rules every reserved or published
// bundle must pass.
#include "core/session/pin_protocol_failure.h"
#include "emergency_client_fixture.h"
#include "features/emergency/crypto/emergency_signal_store.h"
#include "features/emergency/data/emergency_account_store_api.h"
#include "features/emergency/data/emergency_keys_api.h"
#include "features/emergency/data/emergency_pre_keys_api.h"
#include "features/emergency/domain/emergency_failure.h"

#include <QJsonDocument>
#include <sigproto/rng.h>

namespace emergency::test {
namespace {

using core::session::PinProtocolFailure;
using testing_support::settle;

// The placeholder is part of the route's name on the test server, so one string covers requests
// for whichever account is asked about.
const char *const kReadiness = "/api/v2/emergency/recipients/{id}/readiness";

// Goes through JSON text to turn the library's value into Qt's type, in which the server logs
// request bodies. It suits objects only, since object() gives an empty one for an array.
QJsonObject qt(const nlohmann::json &json)
{
    return QJsonDocument::fromJson(QByteArray::fromStdString(json.dump())).object();
}

// Generates a pre-key and returns its public bundle. The state is taken by reference because the
// store records the new key in it.
nlohmann::json bundles(nlohmann::json &state, std::int64_t id)
{
    EmergencySignalStore store(state);
    return store.generatePreKey(id);
}

// What a call failed with: the code of a PIN failure, "format" with the emergency text, or none.
template <class T> std::string failureOf(QCoro::Task<T> task)
{
    auto outcome = settle(std::move(task));
    // The timeout is checked first, so a call that never finished is not mistaken for one that
    // failed in an unknown way.
    if (outcome.timedOut)
        return "timed out";
    if (outcome.succeeded())
        return "none";
    // Joins code and message, as in "offline: Нет связи с сервером.", so one comparison covers
    // both.
    if (const auto f = outcome.template failure<PinProtocolFailure>())
        return f->code() + ": " + f->message();
    if (const auto f = outcome.template failure<EmergencyFormatError>())
        return "format: " + f->message();
    return "other";
}

// Adds a signal store with a random identity to the client fixture. The tests compare bundles with
// what was sent, so they need no fixed keys here.
class EmergencyPreKeysApiTest : public EmergencyClientTest
{
protected:
    void SetUp() override
    {
        EmergencyClientTest::SetUp();
        sigproto::SystemRng rng;
        const auto pair = sigproto::IdentityKeyPair::generate(rng).serialize();
        signal = EmergencySignalStore::create(pair.view());
    }

    // A null argument falls back to the fixture's session. A test of an API without a session
    // therefore has to construct the object directly.
    EmergencyPreKeysApi preKeys(std::shared_ptr<pin::PinSession> s = nullptr)
    {
        return EmergencyPreKeysApi(client(), account.secret, account.id, s ? s : session);
    }
    // What the server needs before it takes a pool: the identity and a store copy.
    void publishIdentityAndStore()
    {
        EmergencyKeysApi keys(client(), account.secret, session);
        ASSERT_TRUE(settle(keys.publishIdentity(declarationOf(account.id), 0, 0)).succeeded());
        // This copy has generation 1 and version 1, the numbers a pool is later published under.
        EmergencyAccountStoreApi store(client(), account.secret, session, 1);
        ASSERT_TRUE(settle(store.put({1, 1, randomBase64(300)}, 0)).succeeded());
    }

    nlohmann::json signal;
};

} // namespace

TEST_F(EmergencyPreKeysApiTest, APublishedPoolIsCountedByTheReadinessOfTheOwnAccount)
{
    publishIdentityAndStore();
    auto api = preKeys();
    const std::vector<EmergencyPublicPreKey> keys {
        {11, bundles(signal, 11)}, {12, bundles(signal, 12)}};
    ASSERT_TRUE(settle(api.publish(1, 1, keys)).succeeded());
    const auto put = server().log("PUT", "/api/v2/emergency/prekeys");
    ASSERT_EQ(put.size(), 1);
    // The whole body is compared, so an extra member in the request would fail as well. The order
    // of members does not matter in a Qt object, but the order of the two keys does.
    EXPECT_EQ(put.first().toObject().value("body").toObject(),
        qt({{"keyVersion", 1}, {"storeVersion", 1},
            {"keys",
                {{{"keyId", 11}, {"bundle", keys[0].bundle}},
                    {{"keyId", 12}, {"bundle", keys[1].bundle}}}}}));
    EXPECT_EQ(put.first()
                  .toObject()
                  .value("headers")
                  .toObject()
                  .value("authorization")
                  .toString()
                  .toStdString(),
        "Bearer " + account.secret);

    auto ready = settle(api.readiness(account.id));
    ASSERT_TRUE(ready.succeeded());
    // Key version 1 with two keys available, matching the pool of ids 11 and 12.
    EXPECT_EQ(*ready.value, (EmergencyPreKeyReadiness {1, 2}));
}

// Separates a refusal from an answer that makes no sense. A plain "ok": false gives the PIN code,
// with status 200 or 403 alike, while a missing, contradictory or out-of-range member gives the
// format error.
TEST_F(EmergencyPreKeysApiTest, RefusedAndMalformedAnswersBecomeCodesOrTheFormatError)
{
    publishIdentityAndStore();
    const auto unavailable = "attemptUnavailable: Не удалось подготовить тревогу.";
    const auto format = std::string("format: ") + kUnconfirmedPreKeys;
    struct Case
    {
        const char *name;
        int status;
        QJsonValue body;
        std::string expected;
    };
    // The second case claims success and an error together, so "ok" alone is not enough to accept
    // an answer. The numeric cases are otherwise complete, which leaves the odd number as the only
    // ground for refusal.
    const Case cases[] = {
        {"ok false", 200, QJsonObject {{"ok", false}}, unavailable},
        {"ok true with an error flag", 200,
            QJsonObject {{"ok", true}, {"keyVersion", 1}, {"availableKeys", 1},
                {"errors", QJsonObject {{"keyUnavailable", true}}}},
            format},
        {"no ok", 200, QJsonObject {{"keyVersion", 1}, {"availableKeys", 1}}, format},
        {"an array", 200, QJsonArray {}, format},
        {"257 keys", 200, QJsonObject {{"ok", true}, {"keyVersion", 1}, {"availableKeys", 257}},
            format},
        {"a negative version", 200,
            QJsonObject {{"ok", true}, {"keyVersion", -1}, {"availableKeys", 1}}, format},
        {"a fractional count", 200,
            QJsonObject {{"ok", true}, {"keyVersion", 1}, {"availableKeys", 1.5}}, format},
        {"refused status", 403, QJsonObject {{"ok", false}}, unavailable},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Prepares the reply for the request made on the next line.
        server().answerNext("GET", kReadiness, c.status, c.body);
        EXPECT_EQ(failureOf(preKeys().readiness(account.id)), c.expected);
    }
    server().dropNext("GET", kReadiness, 4); // the network layer retries a dropped GET
    EXPECT_EQ(failureOf(preKeys().readiness(account.id)), "offline: Нет связи с сервером.");
}

// A preparation carries the sealed settings and a reserved key per recipient: for many recipients
// with long instructions that is megabytes, which must not fail every panic unlock.
TEST_F(EmergencyPreKeysApiTest, APreparationForManyRecipientsWithLongInstructionsIsRead)
{
    // Six fields of 4096 characters for 500 recipients come to 12,288,000 characters. With the
    // sealed settings of 8,388,608 the answer exceeds 20 million, so a small limit on the response
    // size would show up here.
    const auto longest = [](char c) { return QString(4096, QLatin1Char(c)); };
    QJsonArray keys;
    // The index is padded to twelve digits, so 7 ends in 000000000007 and each recipient gets a
    // distinct id of the right length.
    for (int i = 0; i < 500; ++i)
        keys.append(QJsonObject {{"keyId", i + 1}, {"keyVersion", 1},
            {"recipientId",
                QStringLiteral("00000000-0000-4000-8000-%1").arg(i, 12, 10, QChar('0'))},
            {"bundle",
                QJsonObject {{"registrationId", 1}, {"identityKey", longest('a')},
                    {"preKey", longest('b')}, {"signedPreKey", longest('c')},
                    {"signedPreKeySignature", longest('d')}, {"kyberPreKey", longest('e')},
                    {"kyberPreKeySignature", longest('f')}}}});
    const QString sealed(8 * 1024 * 1024, QLatin1Char('A'));
    server().answerNext("POST", "/api/v2/emergency/attempts/{id}/prepare", 200,
        QJsonObject {
            {"ok", true}, {"settings", QJsonObject {{"ciphertext", sealed}}}, {"keys", keys}});
    const auto attempt = std::string("00000000-0000-4000-8000-00000000abcd");
    auto outcome = settle(preKeys().prepareAnswer(attempt));
    ASSERT_TRUE(outcome.succeeded());
    // Reads the text by reference, which avoids copying 8 MiB and throws if the member is not a
    // string. The size check shows that nothing was cut off.
    EXPECT_EQ((*outcome.value)["settings"]["ciphertext"].get_ref<const std::string &>().size(),
        std::size_t(sealed.size()));
    EXPECT_EQ((*outcome.value)["keys"].size(), 500u);
}

TEST_F(EmergencyPreKeysApiTest, GatedRequestsNeedALiveSessionOfTheAccountAndSendNothingWithout)
{
    const auto expired = "sessionExpired: Введите PIN.";
    auto closed = sessionOf(account, deviceId);
    // Belongs to the right account but has ended.
    closed->dispose();
    // Live, but made for another account id, so a check for liveness alone would let it pass.
    const auto stranger = std::make_shared<pin::PinSession>("00000000-0000-4000-8000-000000000001",
        std::nullopt, core::SecretBytes::random(32), nullptr,
        pin::PinEnvelopeIdentity {"00000000-0000-4000-8000-000000000001", deviceId, 1, "c"}, true);
    const auto noLease = sessionOf(account, deviceId, false);
    for (const auto &[name, s] :
        {std::pair {"disposed", closed}, std::pair {"another account", stranger},
            std::pair {"protected without a lease", noLease}}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(failureOf(preKeys(s).readiness(account.id)), expired);
        EXPECT_EQ(failureOf(preKeys(s).publish(1, 1, {{1, bundles(signal, 1)}})), expired);
        // Removes the key generated for the refused publication, so the next round can generate id
        // 1 from a state without it.
        signal["public"].erase("1");
    }
    // Built directly because preKeys() would replace a missing session with the fixture's.
    EXPECT_EQ(
        failureOf(EmergencyPreKeysApi(client(), account.secret, account.id).readiness(account.id)),
        expired);
    // Zero requests of either kind prove that the session is checked before anything goes to the
    // network, not merely that the server refused.
    EXPECT_EQ(requests("GET", kReadiness), 0);
    EXPECT_EQ(requests("PUT", "/api/v2/emergency/prekeys"), 0);
}

TEST_F(EmergencyPreKeysApiTest, BundlesAreCheckedMemberByMember)
{
    const auto good = bundles(signal, 5);
    // Shows first that the unchanged bundle passes, so each refusal below is due to the one member
    // altered.
    EXPECT_NO_THROW(EmergencyPreKeysApi::validateBundle(good));
    const auto bytes = [](int n) { return randomBase64(n); };
    struct Case
    {
        const char *name;
        const char *member;
        nlohmann::json value;
    };
    // Most values miss a limit by one. For the last, 3073 bytes encode to 1025 groups of four,
    // 4100 characters, while 3072 would give exactly 4096. Cutting the pre-key to 43 characters
    // leaves a length that is not a multiple of four.
    const Case cases[] = {
        {"registration 0", "registrationId", 0},
        {"registration 16381", "registrationId", 16381},
        {"registration as text", "registrationId", "7"},
        {"signature of 63 bytes", "signedPreKeySignature", bytes(63)},
        {"Kyber signature of 65 bytes", "kyberPreKeySignature", bytes(65)},
        {"Kyber key of 99 bytes", "kyberPreKey", bytes(99)},
        {"identity of 32 bytes", "identityKey", bytes(32)},
        {"pre-key without padding", "preKey", good["preKey"].get<std::string>().substr(0, 43)},
        {"signed pre-key missing", "signedPreKey", nullptr},
        {"Kyber key over 4096 characters", "kyberPreKey", bytes(3073)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto bundle = good;
        // A null value in the table means that the member is removed, not that it is set to null.
        if (c.value.is_null())
            bundle.erase(c.member);
        else
            bundle[c.member] = c.value;
        try {
            EmergencyPreKeysApi::validateBundle(bundle);
            // Reached only if validation did not throw. An exception of another type is not caught
            // here and fails the test too.
            ADD_FAILURE() << "accepted";
        } catch (const EmergencyFormatError &e) {
            EXPECT_EQ(e.message(), kUnconfirmedPreKeys);
        }
    }
}

} // namespace emergency::test
