// EmergencyKeysApi against the stand-in server: the publish and read road, the raw answers it
// refuses before any record is built, the session and grant it needs, and the response hook
// that lives only as long as its own call.
#include "emergency_client_fixture.h"
#include "features/emergency/data/emergency_keys_api.h"
#include "features/emergency/domain/emergency_failure.h"
#include "features/pin/application/pin_lease_clock.h"
#include "features/pin/application/pin_protocol_lease.h"
#include "features/pin/data/pin_protocol_api.h"

#include <QJsonDocument>
#include <QTimer>

namespace emergency::test {
namespace {

using testing_support::settle;

// Expected both for answers that break the format and for declarations refused before they are
// sent.
const char *const kMalformed = "Повреждён ответ аварийных ключей.";

// Goes through JSON text to get from one library's type to the other's. Anything but an object
// comes out as an empty object, so an array body must not be passed through here.
QJsonObject qt(const nlohmann::json &json)
{
    return QJsonDocument::fromJson(QByteArray::fromStdString(json.dump())).object();
}

// The wire names differ from the fields in two places: identityKey travels as recipientIdentity
// and payload as declaration.
nlohmann::json envelopeJson(const EmergencyIdentityDeclaration &d)
{
    return {{"accountId", d.accountId}, {"rootVersion", d.rootVersion},
        {"rootPublicKey", d.rootPublicKey}, {"recipientKeyVersion", d.recipientKeyVersion},
        {"recipientIdentity", d.identityKey}, {"declaration", d.payload},
        {"signature", d.signature}};
}

nlohmann::json certificateJson(const EmergencyDeviceKeyCertificate &c)
{
    return {{"deviceId", c.deviceId}, {"serial", c.serial}, {"rootVersion", c.rootVersion},
        {"publicKey", c.publicKey}, {"certificate", c.certificate},
        {"rootSignature", c.rootSignature}};
}

// Adds to the client fixture a way to build the API for a chosen session and a way to wait for a
// call and pick out its failure.
class EmergencyKeysApiTest : public EmergencyClientTest
{
protected:
    // Without an argument the fixture's own session is used. Each call builds a new API object
    // over the same client, so the count of response hooks on that client covers all of them.
    EmergencyKeysApi keys(std::shared_ptr<pin::PinSession> s = nullptr)
    {
        return EmergencyKeysApi(client(), account.secret, s ? s : session);
    }

    // Runs the task to its end and returns the failure, or nothing if there was none of this type.
    // A timeout is reported separately, so it is not mistaken for success.
    template <class T> static std::optional<EmergencyKeysFailure> failureOf(QCoro::Task<T> task)
    {
        const auto outcome = settle(std::move(task));
        EXPECT_FALSE(outcome.timedOut);
        // The template keyword is required because the type of outcome depends on T.
        return outcome.template failure<EmergencyKeysFailure>();
    }
};

} // namespace

TEST_F(EmergencyKeysApiTest, PublishesAndReadsTheIdentityAndTheDeviceCertificate)
{
    auto api = keys();
    auto none = settle(api.identity(account.id));
    ASSERT_TRUE(none.succeeded());
    // Nothing published is a success holding an empty optional, not a failure. Hence one
    // dereference here to reach the optional, and two below to reach the declaration.
    EXPECT_FALSE(*none.value);

    const auto declaration = declarationOf(account.id);
    // Zero for both expected versions means that nothing is there to be replaced yet.
    auto stored = settle(api.publishIdentity(declaration, 0, 0));
    ASSERT_TRUE(stored.succeeded());
    EXPECT_EQ(*stored.value, declaration);
    const auto put = server().log("PUT", "/api/v2/emergency/identity");
    ASSERT_EQ(put.size(), 1);
    const auto seen = put.first().toObject();
    // The whole body is compared, so a surplus member would fail as well as a missing one.
    EXPECT_EQ(seen.value("body").toObject(),
        qt({{"expectedRootVersion", 0}, {"expectedRecipientKeyVersion", 0},
            {"identity", envelopeJson(declaration)}}));
    EXPECT_EQ(seen.value("headers").toObject().value("authorization").toString().toStdString(),
        "Bearer " + account.secret);
    // The fixture's session sends no grant; the lease test below covers the header when there is
    // one.
    EXPECT_FALSE(seen.value("headers").toObject().contains("x-pin-grant"));

    auto read = settle(api.identity(account.id));
    ASSERT_TRUE(read.succeeded());
    EXPECT_EQ(**read.value, declaration);

    // A rotation names the versions it replaces.
    auto next = declarationOf(account.id, 2);
    // declarationOf makes new keys, so the root key is copied over to make this a rotation of the
    // recipient key under the same root.
    next.rootPublicKey = declaration.rootPublicKey;
    EXPECT_TRUE(settle(api.publishIdentity(next, 1, 1)).succeeded());
    // The rotation has moved the recipient version to 2, so naming 1 again is out of date. The
    // refusal must not be reported as a lack of authority.
    const auto stale = failureOf(api.publishIdentity(declarationOf(account.id, 3), 1, 1));
    ASSERT_TRUE(stale);
    EXPECT_EQ(stale->message(), "Аварийные ключи недоступны.");
    EXPECT_FALSE(stale->authorityRequired());

    const auto certificate = certificateOf(deviceId);
    ASSERT_TRUE(settle(api.publishDevice(certificate)).succeeded());
    auto resolved = settle(api.resolve(deviceId, 1));
    ASSERT_TRUE(resolved.succeeded());
    EXPECT_EQ(**resolved.value, certificate);
    // A serial that was not published gives an empty success, like an identity that is not there.
    auto unknown = settle(api.resolve(deviceId, 2));
    ASSERT_TRUE(unknown.succeeded());
    EXPECT_FALSE(*unknown.value);
    // The calls above, both the successful ones and the refused one, must have removed their
    // hooks.
    EXPECT_EQ(client()->responseInterceptorCount(), 0u);
}

// Raw answers to a read of the identity, as a hostile server may send them.
TEST_F(EmergencyKeysApiTest, RefusesMalformedOrRefusingIdentityAnswers)
{
    const auto good = envelopeJson(declarationOf(account.id));
    auto foreign = envelopeJson(declarationOf(account.id));
    // A valid id of somebody else, so the answer is well formed and wrong only in whom it
    // describes.
    foreign["accountId"] = api::test::newUuid();
    auto unpadded = envelopeJson(declarationOf(account.id));
    // A 64-byte signature is 88 Base64 characters, the last two being "==". Keeping 86 drops the
    // padding alone and loses no data.
    unpadded["signature"] = unpadded["signature"].get<std::string>().substr(0, 86);
    struct Case
    {
        const char *name;
        int status;
        nlohmann::json body;
        const char *message; // none: the read yields nothing published
        // The expected authorityRequired(): true for the authorityRequired flag and for status 401
        // or 403, false for 503 and for malformed bodies.
        bool authority;
    };
    // Only ok false with keyUnavailable as the single flag and no identity reads as nothing
    // published; an identity or a second flag beside it makes it a refusal. With ok true, the mere
    // presence of a flag is malformed, even when its value is null or 0.
    const std::vector<Case> cases {
        {"unavailable alone", 200,
            {{"ok", false}, {"identity", nullptr}, {"errors", {{"keyUnavailable", true}}}}, nullptr,
            false},
        {"unavailable with an identity", 200,
            {{"ok", false}, {"identity", good}, {"errors", {{"keyUnavailable", true}}}},
            "Аварийные ключи недоступны.", false},
        {"unavailable and a second flag", 200,
            {{"ok", false}, {"errors", {{"keyUnavailable", true}, {"keyConflict", true}}}},
            "Аварийные ключи недоступны.", false},
        {"authority refused", 200, {{"ok", false}, {"errors", {{"authorityRequired", true}}}},
            "Аварийные ключи недоступны.", true},
        {"ok with a flag", 200,
            {{"ok", true}, {"identity", good}, {"errors", {{"invalidKey", true}}}}, kMalformed,
            false},
        {"a null flag", 200,
            {{"ok", true}, {"identity", good}, {"errors", {{"invalidKey", nullptr}}}}, kMalformed,
            false},
        {"a number flag", 200, {{"ok", true}, {"identity", good}, {"errors", {{"invalidKey", 0}}}},
            kMalformed, false},
        {"ok missing", 200, {{"identity", good}}, kMalformed, false},
        {"ok as text", 200, {{"ok", "true"}, {"identity", good}}, kMalformed, false},
        {"no identity", 200, {{"ok", true}, {"identity", nullptr}}, kMalformed, false},
        {"another account", 200, {{"ok", true}, {"identity", foreign}}, kMalformed, false},
        {"unpadded Base64", 200, {{"ok", true}, {"identity", unpadded}}, kMalformed, false},
        {"not an object", 200, nlohmann::json::array({1}), kMalformed, false},
        {"forbidden", 403, {{"code", "x"}}, "Не удалось обработать аварийные ключи.", true},
        {"unauthorised", 401, {{"code", "x"}}, "Не удалось обработать аварийные ключи.", true},
        {"server down", 503, {{"code", "x"}}, "Не удалось обработать аварийные ключи.", false},
    };
    auto api = keys();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = QString::fromStdString("/api/v2/emergency/identity/" + account.id);
        // The array body has to go out raw, since qt() would turn it into an empty object and the
        // row would test something else.
        if (c.body.is_object())
            server().answerNext("GET", path, c.status, qt(c.body));
        else
            server().answerNextRaw("GET", path, c.status, QByteArray::fromStdString(c.body.dump()));
        const auto outcome = settle(api.identity(account.id));
        if (!c.message) {
            ASSERT_TRUE(outcome.succeeded());
            EXPECT_FALSE(*outcome.value);
            continue;
        }
        const auto failure = outcome.failure<EmergencyKeysFailure>();
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->message(), c.message);
        EXPECT_EQ(failure->authorityRequired(), c.authority);
        // Checked inside the loop so that a hook left behind by a failed call is tied to the row
        // that caused it.
        EXPECT_EQ(client()->responseInterceptorCount(), 0u);
    }

    // Qt sends a dropped request again on a fresh connection.
    server().dropNext("GET", "/api/v2/emergency/identity/{id}", 4);
    const auto lost = failureOf(api.identity(account.id));
    ASSERT_TRUE(lost);
    EXPECT_EQ(lost->message(), "Нет связи с сервером.");
}

TEST_F(EmergencyKeysApiTest, PublishingRefusesBadInputBeforeSendingAndAnEchoThatDiffers)
{
    auto api = keys();
    // Compared again after the bad inputs: an unchanged log size proves that none of them caused a
    // request.
    const auto before = server().log().size();
    auto wrongAccount = declarationOf(api::test::newUuid());
    auto badKey = declarationOf(account.id);
    badKey.identityKey = keyBase64(33, 6);
    for (const auto &bad : {wrongAccount, badKey}) {
        const auto failure = failureOf(api.publishIdentity(bad, 0, 0));
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->message(), kMalformed);
    }
    // An expected version may be 0 but not negative.
    EXPECT_TRUE(failureOf(api.publishIdentity(declarationOf(account.id), -1, 0)));
    // The certificate names a device other than the session's.
    EXPECT_TRUE(failureOf(api.publishDevice(certificateOf(api::test::newUuid()))));
    auto shortKey = certificateOf(deviceId);
    // One byte short of the 32 that a public key takes.
    shortKey.publicKey = randomBase64(31);
    EXPECT_TRUE(failureOf(api.publishDevice(shortKey)));
    EXPECT_EQ(server().log().size(), before);

    // Every one of the seven fields must come back as sent.
    const auto sent = declarationOf(account.id);
    // Same account and versions as sent but different keys, so each value borrowed from it is well
    // formed and merely not the one that was sent.
    const auto other = declarationOf(account.id);
    // These are wire names, because the swap is done on the JSON.
    for (const char *field : {"rootPublicKey", "recipientIdentity", "declaration", "signature"}) {
        SCOPED_TRACE(field);
        auto echo = envelopeJson(sent);
        echo[field] = envelopeJson(other)[field];
        server().answerNext(
            "PUT", "/api/v2/emergency/identity", 200, qt({{"ok", true}, {"identity", echo}}));
        const auto failure = failureOf(api.publishIdentity(sent, 0, 0));
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->message(), kMalformed);
    }
    auto higher = envelopeJson(sent);
    // A plausible version, refused because 1 was sent. The server's word that it stored something
    // newer is not taken as an echo.
    higher["recipientKeyVersion"] = 2;
    server().answerNext(
        "PUT", "/api/v2/emergency/identity", 200, qt({{"ok", true}, {"identity", higher}}));
    EXPECT_TRUE(failureOf(api.publishIdentity(sent, 0, 0)));
}

TEST_F(EmergencyKeysApiTest, ResolveRefusesACertificateOtherThanTheOneAskedFor)
{
    auto api = keys();
    // Serial 3 is also the one requested below, so the unchanged body would match the request.
    const auto good = certificateOf(deviceId, 3);
    // Each row overwrites a single field of the good certificate.
    struct Case
    {
        const char *name;
        const char *field;
        nlohmann::json value;
    };
    // Serial 4 and the other device are valid values that answer a different question. The text
    // "3" has the right digits but the wrong JSON type, and it is not converted.
    const std::vector<Case> cases {
        {"31-byte key", "publicKey", randomBase64(31)},
        {"another serial", "serial", 4},
        {"another device", "deviceId", api::test::newUuid()},
        {"root version 2", "rootVersion", 2},
        {"long document", "certificate", randomBase64(2049)},
        {"serial as text", "serial", "3"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto body = certificateJson(good);
        body[c.field] = c.value;
        server().answerNext("GET", "/api/v2/emergency/device-keys/{id}/certificates/{serial}", 200,
            qt({{"ok", true}, {"certificate", body}}));
        const auto failure = failureOf(api.resolve(deviceId, 3));
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->message(), kMalformed);
    }
    // An answer that says the key is unavailable and still carries a certificate contradicts
    // itself, so it is a failure and not the empty result of an unknown serial.
    server().answerNext("GET", "/api/v2/emergency/device-keys/{id}/certificates/{serial}", 200,
        qt({{"ok", false}, {"certificate", certificateJson(good)},
            {"errors", {{"keyUnavailable", true}}}}));
    EXPECT_TRUE(failureOf(api.resolve(deviceId, 3)));
    // Serials start at 1, so 0 is refused, as is a device id of the wrong form.
    EXPECT_TRUE(failureOf(api.resolve(deviceId, 0)));
    EXPECT_TRUE(failureOf(api.resolve("not-an-id", 1)));
}

TEST_F(EmergencyKeysApiTest, NeedsALiveSessionOfItsAccountAndAGrantUnlessUnprotected)
{
    struct Case
    {
        const char *name;
        std::shared_ptr<pin::PinSession> session;
        const char *message;
    };
    const auto before = server().log().size();
    auto disposed = sessionOf(account, deviceId);
    disposed->dispose();
    // The session is opened for this account, but its envelope identity names another one. The two
    // must agree, otherwise the session counts as closed.
    auto foreign
        = std::make_shared<pin::PinSession>(account.id, std::nullopt, core::SecretBytes::random(32),
            nullptr, pin::PinEnvelopeIdentity {api::test::newUuid(), deviceId, 1, "c"}, true);
    // Each of these is a fault of the session, so authorityRequired() is expected throughout, and
    // the log check after the loop requires that no request was sent.
    const std::vector<Case> cases {
        {"protected without a grant", sessionOf(account, deviceId, false), "Введите PIN."},
        {"disposed", disposed, "Сеанс защиты закрыт."},
        {"identity of another account", foreign, "Сеанс защиты закрыт."},
        {"malformed device", sessionOf(account, "DEVICE"), "Повреждён контекст защиты."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto failure = failureOf(keys(c.session).identity(account.id));
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->message(), c.message);
        EXPECT_TRUE(failure->authorityRequired());
    }
    EXPECT_EQ(server().log().size(), before);

    // Locked while the answer is on its way: the answer is not taken.
    auto locking = sessionOf(account, deviceId);
    // The answer takes 300 ms and the session is disposed after 100 ms, so the request is already
    // under way when the session closes. Keep the timer shorter than the delay, or the answer
    // arrives first and the case is lost.
    server().delayNext("GET", "/api/v2/emergency/identity/{id}", 300);
    // A QCoro task starts running at once, so the request goes out here. The temporary API object
    // is gone when this statement ends, so the pending call must not depend on it.
    auto task = keys(locking).identity(account.id);
    // The timer fires while failureOf runs the event loop; the lambda's own shared pointer keeps
    // the session alive until then.
    QTimer::singleShot(100, [locking] { locking->dispose(); });
    const auto late = failureOf(std::move(task));
    ASSERT_TRUE(late);
    EXPECT_EQ(late->message(), "Сеанс защиты закрыт.");
}

TEST_F(EmergencyKeysApiTest, SendsTheLeaseGrantAndReportsItsRefusalAsAuthority)
{
    auto protocol = std::make_shared<pin::PinProtocolApi>(client(), account.secret);
    const auto grant = core::SecretBytes::random(32);
    // The lease gets a copy of the grant, because the original is needed below to check the
    // header. It expires 3600000000 microseconds from now, which is one hour, so expiry plays no
    // part here.
    auto lease = pin::PinProtocolLease::make(protocol,
        {grant.copy(),
            core::UtcTime::fromMicroseconds(
                core::UtcTime::now().microsecondsSinceEpoch() + 3600000000LL)},
        [] {});
    auto granted = sessionOf(account, deviceId, false, lease);
    // The grant is random, not one the server issued, so it is refused. The message matches the
    // authorityRequired flag in the table of raw answers, not the one for status 401 or 403.
    const auto failure = failureOf(keys(granted).identity(account.id));
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->message(), "Аварийные ключи недоступны.");
    EXPECT_TRUE(failure->authorityRequired());
    const auto headers = server()
                             .log("GET", "/api/v2/emergency/identity/{id}")
                             .last()
                             .toObject()
                             .value("headers")
                             .toObject();
    // The header carries the grant's raw bytes as Base64, and it is sent even though the server
    // then refuses it.
    EXPECT_EQ(
        headers.value("x-pin-grant").toString().toStdString(), core::base64::encode(grant.view()));
    lease->close();
}

// Two calls in flight on one client: each hook judges only its own answer.
TEST_F(EmergencyKeysApiTest, ConcurrentCallsJudgeOnlyTheirOwnAnswers)
{
    const auto peer = signUp("peer");
    auto api = keys();
    ASSERT_TRUE(settle(api.publishIdentity(declarationOf(account.id), 0, 0)).succeeded());
    // ok true together with a flag is a malformed answer, so the peer's read has to fail.
    server().answerNext("GET", QString::fromStdString("/api/v2/emergency/identity/" + peer.id), 200,
        qt({{"ok", true}, {"errors", {{"keyConflict", true}}}}));
    // Holds back the account's own answer so that the bad one for the peer arrives while both
    // hooks are registered. A hook that judged foreign answers would then fail the wrong call.
    server().delayNext(
        "GET", QString::fromStdString("/api/v2/emergency/identity/" + account.id), 200);
    auto own = api.identity(account.id);
    auto theirs = api.identity(peer.id);
    // The peer's call is awaited first, although it was started second, because its answer is the
    // one that is not delayed.
    const auto theirsOutcome = settle(std::move(theirs));
    const auto ownOutcome = settle(std::move(own));
    EXPECT_TRUE(ownOutcome.succeeded());
    ASSERT_TRUE(theirsOutcome.failedWith<EmergencyKeysFailure>());
    EXPECT_EQ(client()->responseInterceptorCount(), 0u);
}

} // namespace emergency::test
