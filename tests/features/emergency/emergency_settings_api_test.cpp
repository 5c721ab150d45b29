// EmergencySettingsApi against the stand-in server: the optimistic write road, the strict reading
// of every answer before records are built, and the refusals with the flags the workflow
// branches on.
#include "emergency_client_fixture.h"
#include "features/emergency/data/emergency_keys_api.h"
#include "features/emergency/data/emergency_settings_api.h"
#include "features/emergency/domain/emergency_settings_failure.h"

#include <QJsonDocument>

namespace emergency::test {
namespace {

using testing_support::settle;

// Expected when an answer cannot be accepted as read, and also when an envelope is turned down
// before sending. kRefused is for a refusal the server stated in a form the client understands.
const char *const kUnconfirmed = "Не подтверждён ответ настроек тревоги.";
const char *const kRefused = "Не удалось обработать настройки тревоги.";
const QString kPath = QStringLiteral("/api/v2/emergency/settings");

// Goes through text because the test server takes and logs Qt JSON while the cases are written
// with nlohmann. Input that is not a JSON object comes out as an empty object.
QJsonObject qt(const nlohmann::json &json)
{
    return QJsonDocument::fromJson(QByteArray::fromStdString(json.dump())).object();
}

// Gathers the failure's flags into one value, so a single comparison also catches a flag that is
// set when it should not be. Cases fill it by position: network, authority, conflict, contact,
// key.
struct Flags
{
    bool network = false;
    bool authority = false;
    bool conflict = false;
    bool contact = false;
    bool key = false;
    bool operator==(const Flags &) const = default;
};

Flags flagsOf(const EmergencySettingsFailure &f)
{
    return {f.network(), f.authorityRequired(), f.revisionConflict(), f.contactUnavailable(),
        f.keyUnavailable()};
}

// Serves both as the expected request body and as the settings in prepared answers. The account id
// is part of the context but is not written to the wire.
nlohmann::json wireOf(const EmergencySettingsEnvelope &e)
{
    auto recipients = nlohmann::json::array();
    for (const auto &t : e.context.recipients())
        recipients.push_back({{"recipientId", t.recipientId()}, {"consentId", t.consentId()},
            {"keyVersion", t.keyVersion()}});
    return {{"revision", e.context.revision()}, {"ciphertext", e.ciphertext},
        {"manifest", e.manifest}, {"signature", e.signature},
        {"signerDeviceId", e.context.signerDeviceId()}, {"signerSerial", e.context.signerSerial()},
        {"recipients", recipients}};
}

class EmergencySettingsApiTest : public EmergencyClientTest
{
protected:
    void SetUp() override
    {
        EmergencyClientTest::SetUp();
        // The server takes settings only from a device with a published certificate.
        EmergencyKeysApi keys(client(), account.secret, session);
        ASSERT_TRUE(settle(keys.publishDevice(certificateOf(deviceId, 1))).succeeded());
    }

    // Builds a new client object from the current session on each call, so a test that disposes
    // the session first gets an API bound to the closed one.
    EmergencySettingsApi api() { return EmergencySettingsApi(client(), account.secret, session); }

    // The texts are random on each call, so two envelopes of the same revision still differ, which
    // the echo test relies on. An empty device means the fixture's own, and the closing 1 matches
    // the certificate published in SetUp.
    EmergencySettingsEnvelope envelope(std::int64_t revision,
        std::vector<EmergencyTarget> recipients = {}, std::string device = {})
    {
        return {EmergencySettingsContext(account.id, std::move(recipients), revision,
                    device.empty() ? deviceId : device, 1),
            randomBase64(300), randomBase64(200), randomBase64(64)};
    }

    // Empty when the call succeeded or failed with another error type, so callers assert the
    // result before reading it. A timeout is reported separately and is not mistaken for a
    // refusal.
    template <class T> static std::optional<EmergencySettingsFailure> failureOf(QCoro::Task<T> task)
    {
        const auto outcome = settle(std::move(task));
        EXPECT_FALSE(outcome.timedOut);
        return outcome.template failure<EmergencySettingsFailure>();
    }
};

} // namespace

TEST_F(EmergencySettingsApiTest, StoresRevisionAfterRevisionAndReportsAConflict)
{
    auto settings = api();
    const auto none = settle(settings.get());
    ASSERT_TRUE(none.succeeded());
    // A read before the first write succeeds but carries an empty optional; missing settings are
    // not an error.
    EXPECT_FALSE(*none.value);

    const auto first = envelope(1);
    const auto stored = settle(settings.update(first, 0));
    ASSERT_TRUE(stored.succeeded());
    EXPECT_TRUE(stored.value->same(first));
    // Compares the whole logged body, so an extra or missing field fails as well as a wrong value.
    EXPECT_EQ(server().log("PUT", kPath).last().toObject().value("body").toObject(),
        qt({{"expectedRevision", 0}, {"settings", wireOf(first)}}));
    const auto read = settle(settings.get());
    ASSERT_TRUE(read.succeeded());
    EXPECT_TRUE((*read.value)->same(first));

    // The first write moves the stored revision from 1 to 2. The second still expects 1, so the
    // server reports a conflict, and only that flag may be set.
    ASSERT_TRUE(settle(settings.update(envelope(2), 1)).succeeded());
    const auto lost = failureOf(settings.update(envelope(2), 1));
    ASSERT_TRUE(lost);
    EXPECT_EQ(lost->message(), kRefused);
    EXPECT_EQ(flagsOf(*lost), (Flags {false, false, true, false, false}));
    // The client is shared with other callers, so no interceptor may remain on it once the calls
    // are done.
    EXPECT_EQ(client()->responseInterceptorCount(), 0u);
}

// Raw answers to a read, as a hostile server may send them.
TEST_F(EmergencySettingsApiTest, RefusesMalformedAnswersAndUnknownRefusals)
{
    const auto good = wireOf(envelope(3));
    // Replaces one field in a copy of valid settings, so a refusal can be traced to that field
    // alone.
    const auto with = [&](const char *field, nlohmann::json value) {
        auto s = good;
        s[field] = std::move(value);
        return nlohmann::json {{"ok", true}, {"notConfigured", false}, {"settings", s}};
    };
    const auto refusal = [](nlohmann::json errors) {
        return nlohmann::json {
            {"ok", false}, {"notConfigured", false}, {"settings", nullptr}, {"errors", errors}};
    };
    std::vector<nlohmann::json> many(501,
        {{"recipientId", api::test::newUuid()}, {"consentId", api::test::newUuid()},
            {"keyVersion", 1}});
    // The vector constructor copied one entry 501 times. Fresh recipient ids keep the repeated
    // recipient rule from causing the refusal in place of the count.
    for (auto &r : many)
        r["recipientId"] = api::test::newUuid();
    auto self = good;
    self["recipients"] = nlohmann::json::array(
        {{{"recipientId", account.id}, {"consentId", api::test::newUuid()}, {"keyVersion", 1}}});
    // Consent and key version differ between the two entries, so the repeated recipient id is
    // enough for a refusal.
    auto twice = good;
    const auto peer = api::test::newUuid();
    twice["recipients"] = nlohmann::json::array(
        {{{"recipientId", peer}, {"consentId", api::test::newUuid()}, {"keyVersion", 1}},
            {{"recipientId", peer}, {"consentId", api::test::newUuid()}, {"keyVersion", 2}}});
    struct Case
    {
        const char *name;
        int status;
        nlohmann::json body;
        const char *message; // none: the read yields no settings
        Flags flags;
    };
    // Status 200 rows test the body: a contradictory or unknown shape is unconfirmed, while a
    // known refusal flag gives kRefused. The 409 and 403 rows have a body without flags, so their
    // flag comes from the status. For the padding row, 200 bytes encode to 268 characters ending
    // in one "=", and keeping 267 cuts just that. The revision 9223372036854775808 is one more
    // than a signed 64-bit integer can hold.
    const std::vector<Case> cases {
        {"not configured", 200, {{"ok", true}, {"notConfigured", true}, {"settings", nullptr}},
            nullptr, {}},
        {"not configured with settings", 200,
            {{"ok", true}, {"notConfigured", true}, {"settings", good}}, kUnconfirmed, {}},
        {"no notConfigured key", 200, {{"ok", true}, {"settings", good}}, kUnconfirmed, {}},
        {"ok with a flag", 200,
            {{"ok", true}, {"notConfigured", false}, {"settings", good},
                {"errors", {{"revisionConflict", true}}}},
            kUnconfirmed, {}},
        {"a null flag", 200,
            {{"ok", true}, {"notConfigured", false}, {"settings", good},
                {"errors", {{"invalidInput", nullptr}}}},
            kUnconfirmed, {}},
        {"invalid input alone", 200, refusal({{"invalidInput", true}}), kRefused, {}},
        {"contact and key refused", 200,
            refusal({{"contactUnavailable", true}, {"keyUnavailable", true}}), kRefused,
            {false, false, false, true, true}},
        {"authority refused", 200, refusal({{"authorityRequired", true}}), kRefused,
            {false, true, false, false, false}},
        {"an unknown flag", 200, refusal({{"tooLate", true}}), kUnconfirmed, {}},
        {"a refusal without flags", 200, refusal(nlohmann::json::object()), kUnconfirmed, {}},
        {"a refusal with settings", 200,
            {{"ok", false}, {"notConfigured", false}, {"settings", good},
                {"errors", {{"invalidInput", true}}}},
            kUnconfirmed, {}},
        {"501 recipients", 200, with("recipients", many), kUnconfirmed, {}},
        {"the account itself as recipient", 200,
            {{"ok", true}, {"notConfigured", false}, {"settings", self}}, kUnconfirmed, {}},
        {"one recipient twice", 200, {{"ok", true}, {"notConfigured", false}, {"settings", twice}},
            kUnconfirmed, {}},
        {"signature of 63 bytes", 200, with("signature", randomBase64(63)), kUnconfirmed, {}},
        {"manifest without padding", 200, with("manifest", randomBase64(200).substr(0, 267)),
            kUnconfirmed, {}},
        {"revision 0", 200, with("revision", 0), kUnconfirmed, {}},
        {"revision past 63 bits", 200, with("revision", 9223372036854775808ULL), kUnconfirmed, {}},
        {"serial as text", 200, with("signerSerial", "1"), kUnconfirmed, {}},
        {"signer in upper case", 200,
            with("signerDeviceId", "AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE"), kUnconfirmed, {}},
        {"no settings", 200, {{"ok", true}, {"notConfigured", false}}, kUnconfirmed, {}},
        {"conflict status", 409, {{"code", "x"}}, kRefused, {false, false, true, false, false}},
        {"forbidden", 403, {{"code", "x"}}, kRefused, {false, true, false, false, false}},
    };
    auto settings = api();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The answer is queued for the next matching request, so it has to be set before each
        // read.
        server().answerNext("GET", kPath, c.status, qt(c.body));
        const auto outcome = settle(settings.get());
        // A null message marks the row where the read succeeds without settings.
        if (!c.message) {
            ASSERT_TRUE(outcome.succeeded());
            EXPECT_FALSE(*outcome.value);
            continue;
        }
        const auto failure = outcome.failure<EmergencySettingsFailure>();
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->message(), c.message);
        EXPECT_EQ(flagsOf(*failure), c.flags);
    }

    // A dropped connection has its own message and sets the network flag alone, which keeps it
    // apart from an answer that arrived but could not be accepted.
    server().dropNext("GET", kPath, 4);
    const auto lost = failureOf(settings.get());
    ASSERT_TRUE(lost);
    EXPECT_EQ(lost->message(), "Нет связи с сервером.");
    EXPECT_EQ(flagsOf(*lost), (Flags {true, false, false, false, false}));
}

TEST_F(EmergencySettingsApiTest, UpdateRefusesBadEnvelopesBeforeSendingAndAnEchoThatDiffers)
{
    auto settings = api();
    // SetUp has already sent requests, so the later check compares against this count and not
    // against zero.
    const auto before = server().log().size();
    auto oversized = envelope(1);
    // One byte short of the 64 that envelope() produces; the rest of the envelope stays valid.
    oversized.signature = randomBase64(63);
    struct Case
    {
        const char *name;
        EmergencySettingsEnvelope envelope;
        std::int64_t expected;
    };
    // The envelope's revision has to be the expected one plus 1. With 1 expected, both 3 and 1 are
    // refused because only 2 would fit. At the 64-bit maximum that addition has no valid result,
    // so the limit is refused too. The last two rows use a correct 0 to 1 step, leaving the signer
    // or the signature as the cause.
    const std::vector<Case> cases {
        {"skips a revision", envelope(3), 1},
        {"same revision", envelope(1), 1},
        {"negative expected", envelope(1), -1},
        {"expected at the limit", envelope(1), std::numeric_limits<std::int64_t>::max()},
        {"signed by another device", envelope(1, {}, api::test::newUuid()), 0},
        {"signature of 63 bytes", oversized, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto failure = failureOf(settings.update(c.envelope, c.expected));
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->message(), kUnconfirmed);
        EXPECT_EQ(flagsOf(*failure), Flags {});
    }
    // An unchanged log proves that the refusals were made locally, before a request went out.
    EXPECT_EQ(server().log().size(), before);

    const auto sent = envelope(1);
    auto otherText = sent;
    otherText.manifest = randomBase64(200);
    // Both echoes are well formed and carry the right revision. The first differs in all its
    // random texts, the second in the manifest alone, so a write is confirmed only by the content
    // that was sent.
    for (const auto &echo : {wireOf(envelope(1)), wireOf(otherText)}) {
        server().answerNext(
            "PUT", kPath, 200, qt({{"ok", true}, {"notConfigured", false}, {"settings", echo}}));
        const auto failure = failureOf(settings.update(sent, 0));
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->message(), kUnconfirmed);
    }
    // "Not configured" answers a read only.
    server().answerNext(
        "PUT", kPath, 200, qt({{"ok", true}, {"notConfigured", true}, {"settings", nullptr}}));
    EXPECT_EQ(failureOf(settings.update(sent, 0))->message(), kUnconfirmed);
}

TEST_F(EmergencySettingsApiTest, NeedsAnOpenSessionAndAGrantUnlessTheDeviceHasNoPin)
{
    // Same account and device as the fixture's session, but a read through this one is refused
    // until a PIN is entered.
    const auto protectedSession = sessionOf(account, deviceId, false);
    const auto noGrant
        = failureOf(EmergencySettingsApi(client(), account.secret, protectedSession).get());
    ASSERT_TRUE(noGrant);
    EXPECT_EQ(noGrant->message(), "Введите PIN.");
    EXPECT_TRUE(noGrant->authorityRequired());

    // Must come before api(), which hands over the session as it is now. A closed session gives
    // its own message but the same authority flag as a missing grant.
    session->dispose();
    const auto closed = failureOf(api().get());
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->message(), "Сеанс защиты закрыт.");
    EXPECT_TRUE(closed->authorityRequired());
    // Covers both attempts above: neither the missing grant nor the closed session let a read
    // reach the server.
    EXPECT_EQ(requests("GET", kPath), 0);
}

} // namespace emergency::test
