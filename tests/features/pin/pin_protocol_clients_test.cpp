// The device-PIN protocol and configuration clients against scripted answers of the stand-in
// server: the one retry, the refusal mapping, and answers that fail their checks.
#include "core/encoding/base64.h"
#include "features/pin/domain/pin_bytes.h"
#include "pin_fixture.h"

#include <QJsonArray>
#include <QJsonObject>

namespace pin::test {

namespace {

// Padded Base64, which the grant cases rely on: 32 bytes become 44 characters ending in one "=",
// and cutting that last character gives the unpadded grant.
QString b64(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.toBase64());
}

QString iso(core::UtcTime time)
{
    return QString::fromStdString(time.toIso8601());
}

// The successful answer that finish and renew share. Tests vary only the grant and the expiry, so
// a refusal points at one of these two.
QJsonObject accessAnswer(const QString &grant, core::UtcTime expiresAt)
{
    return {
        {"access", QJsonObject {{"grant", grant}, {"expiresAt", iso(expiresAt)}}}, {"ok", true}};
}

const char *const kFinish = "/api/v2/pin/attempts/finish";
const char *const kRenew = "/api/v2/pin/sessions/renew";

} // namespace

// Answers are queued with answerNext and each request is logged, so a test can tell a refusal by
// the client, which leaves the log count unchanged, from a refusal of what the server answered.
class PinProtocolClientsTest : public PinRoadTest
{
protected:
    PinProtocolAttempt anAttempt()
    {
        return {newUuid(), "vesk/pin/1/x", 1, addSeconds(core::UtcTime::now(), 100)};
    }
    // Queues one answer and runs one finish with a message of the right size, 64 bytes. Answers
    // queued earlier are served first, so a test can put a failure in front of this one.
    testing_support::Outcome<PinProtocolAccess> finishWith(
        const QJsonValue &answer, int status = 200)
    {
        server().answerNext("POST", kFinish, status, answer);
        return settle(api->finish(
            anAttempt(), core::SecretBytes::random(64), PinProtocolApi::emptyMaterial()));
    }
};

TEST_F(PinProtocolClientsTest, RetriesATransientFailureOnceAndMapsTheRest)
{
    // Passes the checks on a grant: 32 bytes, not all zero. The cases below break one of these at
    // a time.
    const auto grant = b64(QByteArray(32, '\x07'));
    const auto soon = addSeconds(core::UtcTime::now(), 100);
    // The first request takes this 503 and the retry takes the good answer, hence two log entries
    // for one successful call.
    server().answerNext("POST", kFinish, 503, QJsonObject {});
    EXPECT_EQ(codeOf(finishWith(accessAnswer(grant, soon))), "ok");
    EXPECT_EQ(server().log("POST", kFinish).size(), 2);

    // Two 503 answers in a row use up the single retry, and the call ends as offline.
    server().answerNext("POST", kFinish, 503, QJsonObject {});
    EXPECT_EQ(codeOf(finishWith(QJsonObject {}, 503)), "offline");
    // A 401 passes its code on only for unauthorized and deviceRevoked; another code, or a body
    // that is no object, becomes unavailable like the 409. In a 200 answer the error flags choose
    // the code, with pinInvalid ahead of pinLocked when both are set, and an access that fails its
    // checks gives invalidResponse.
    const struct
    {
        const char *why;
        int status;
        QJsonValue body;
        std::string code;
    } cases[] = {
        {"401 unauthorized", 401, QJsonObject {{"code", "unauthorized"}}, "unauthorized"},
        {"401 deviceRevoked", 401, QJsonObject {{"code", "deviceRevoked"}}, "deviceRevoked"},
        {"401 another code", 401, QJsonObject {{"code", "other"}}, "unavailable"},
        {"401 not an object", 401, QJsonArray {}, "unavailable"},
        {"409", 409, QJsonObject {}, "unavailable"},
        {"errors without a flag", 200,
            QJsonObject {{"access", QJsonValue::Null}, {"errors", QJsonObject {}}, {"ok", false}},
            "attemptUnavailable"},
        {"pinInvalid before pinLocked", 200,
            QJsonObject {{"access", QJsonValue::Null},
                {"errors", QJsonObject {{"pinLocked", true}, {"pinInvalid", true}}}, {"ok", false}},
            "pinInvalid"},
        {"an hour away is capped", 200, accessAnswer(grant, addSeconds(core::UtcTime::now(), 3600)),
            "ok"},
        {"expired", 200, accessAnswer(grant, core::UtcTime::now()), "invalidResponse"},
        {"unpadded grant", 200, accessAnswer(grant.left(grant.size() - 1), soon),
            "invalidResponse"},
        {"31-byte grant", 200, accessAnswer(b64(QByteArray(31, '\x07')), soon), "invalidResponse"},
        {"33-byte grant", 200, accessAnswer(b64(QByteArray(33, '\x07')), soon), "invalidResponse"},
        {"all-zero grant", 200, accessAnswer(b64(QByteArray(32, '\0')), soon), "invalidResponse"},
        {"ok without access", 200, QJsonObject {{"access", QJsonValue::Null}, {"ok", true}},
            "invalidResponse"},
        // An answer the client cannot read is a failure of the HTTP client, not a checked answer.
        {"200 not an object", 200, QJsonArray {}, "unavailable"},
        {"200 without ok", 200, QJsonObject {{"access", QJsonValue::Null}}, "unavailable"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        // Taken anew in each round because the log keeps growing through the whole test.
        const auto before = server().log("POST", kFinish).size();
        const auto outcome = finishWith(c.body, c.status);
        EXPECT_EQ(codeOf(outcome), c.code);
        EXPECT_EQ(server().log("POST", kFinish).size(), before + 1); // never retried
        if (outcome.succeeded()) {
            // The scripted hour comes out as at most 300 s. The time here is read after the client
            // handled the answer, so the seconds the call took can only widen the bound, not break
            // it.
            EXPECT_LE(outcome.value->expiresAt, addSeconds(core::UtcTime::now(), 300));
        }
    }
    // A message of another size is never sent; 64 zero bytes are, as the statement that no
    // response opened.
    const auto before = server().log("POST", kFinish).size();
    // 63 bytes is one short of the required size. The unchanged count on the next line shows that
    // the refusal came before any request.
    EXPECT_EQ(codeOf(settle(api->finish(
                  anAttempt(), core::SecretBytes(63), PinProtocolApi::emptyMaterial()))),
        "invalidResponse");
    EXPECT_EQ(server().log("POST", kFinish).size(), before);
    server().answerNext("POST", kFinish, 200,
        QJsonObject {{"access", QJsonValue::Null}, {"errors", QJsonObject {{"pinInvalid", true}}},
            {"ok", false}});
    // SecretBytes(64) holds 64 zero bytes. Unlike an all-zero grant, an all-zero message is
    // accepted and sent, so the scripted pinInvalid is what comes back.
    EXPECT_EQ(codeOf(settle(api->finish(
                  anAttempt(), core::SecretBytes(64), PinProtocolApi::emptyMaterial()))),
        "pinInvalid");
    const auto sent = server().log("POST", kFinish);
    ASSERT_EQ(sent.size(), before + 1);
    // Checks the bytes that travelled, so a client that replaced or dropped the zero message would
    // fail even though the code above is right.
    EXPECT_EQ(sent.last().toObject().value("body").toObject().value("message").toString(),
        QString::fromLatin1(QByteArray(64, '\0').toBase64()));
}

TEST_F(PinProtocolClientsTest, ARenewalMustExtendTheSameGrantAndCloseSkipsEmptyGrants)
{
    const auto grant = core::SecretBytes::random(32);
    const auto other = b64(QByteArray(32, '\x09'));
    // Valid in itself, with 32 non-zero bytes and 100 s to run. It fails only because its grant is
    // not the one being renewed: a renewal may move the expiry but not exchange the grant.
    server().answerNext(
        "POST", kRenew, 200, accessAnswer(other, addSeconds(core::UtcTime::now(), 100)));
    EXPECT_EQ(codeOf(settle(api->renew(grant.copy()))), "invalidResponse");
    // An all-zero grant is refused before sending, so the log stays at the one request made above.
    EXPECT_EQ(codeOf(settle(api->renew(core::SecretBytes(32)))), "invalidResponse");
    EXPECT_EQ(server().log("POST", kRenew).size(), 1);
    // Here the same all-zero grant is a success with nothing to do: there is no server session
    // behind it to close.
    EXPECT_TRUE(settle(api->close(core::SecretBytes(32))).succeeded());
    EXPECT_TRUE(server().log("POST", "/api/v2/pin/sessions/close").isEmpty());
}

TEST_F(PinProtocolClientsTest, StatusDevicesAndAttemptsAreCheckedStrictly)
{
    // Builds a status answer from the four fields that the checks weigh against each other; the
    // rest stays constant.
    const auto status = [](int version, int revision, bool configured, bool migration) {
        return QJsonObject {{"status",
                                QJsonObject {{"protocolVersion", version}, {"revision", revision},
                                    {"configured", configured}, {"migrationRequired", migration},
                                    {"lockedUntil", QJsonValue::Null}}},
            {"ok", true}};
    };
    // Protocol version 2 is refused although everything else in the answer fits.
    server().answerNext("GET", "/api/v2/pin", 200, status(2, 1, true, false));
    EXPECT_EQ(codeOf(settle(api->status())), "invalidResponse");
    // Revision 0 on a configured device contradicts itself unless a migration is still required,
    // which is the only difference between this answer and the accepted one below.
    server().answerNext("GET", "/api/v2/pin", 200, status(1, 0, true, false));
    EXPECT_EQ(codeOf(settle(api->status())), "invalidResponse");
    server().answerNext("GET", "/api/v2/pin", 200, status(1, 0, true, true));
    EXPECT_EQ(codeOf(settle(api->status())), "ok");

    // Varies the id and the current flag, on which the choice of the current device depends.
    const auto device = [](const QString &id, bool current) {
        return QJsonObject {{"id", id}, {"name", "Mac"}, {"platform", "macos"},
            {"appVersion", QJsonValue::Null}, {"createdAt", "2026-01-01T00:00:00Z"},
            {"lastSeenAt", "2026-01-01T00:00:00Z"}, {"current", current}};
    };
    const auto id = QString::fromStdString(deviceId);
    const auto another = QString::fromStdString(newUuid());
    // Two devices both marked current: the client refuses the list instead of picking the one
    // whose id it knows.
    server().answerNext("GET", "/api/v1/devices", 200,
        QJsonObject {
            {"devices", QJsonArray {device(id, true), device(another, true)}}, {"ok", true}});
    EXPECT_EQ(codeOf(settle(api->currentDevice())), "invalidResponse");
    // The single current device carries this device's id in upper case. Ids are not folded to one
    // case, so this is an invalid answer.
    server().answerNext("GET", "/api/v1/devices", 200,
        QJsonObject {{"devices", QJsonArray {device(id.toUpper(), true)}}, {"ok", true}});
    EXPECT_EQ(codeOf(settle(api->currentDevice())), "invalidResponse");
    server().answerNext("GET", "/api/v1/devices", 200,
        QJsonObject {
            {"devices", QJsonArray {device(id, true), device(another, false)}}, {"ok", true}});
    const auto sole = settle(api->soleDevice());
    ASSERT_TRUE(sole.succeeded()) << codeOf(sole);
    // The call succeeds and its value is false: the list is in order, but it names a second device
    // beside the current one.
    EXPECT_FALSE(*sole.value);

    // A prepare for revision 0 fails whatever the server echoes; begin checks its message first.
    server().answerNext("POST", "/api/v2/pin/attempts", 200,
        QJsonObject {{"attempt",
                         QJsonObject {{"attemptId", QString::fromStdString(newUuid())},
                             {"credentialId", "c"}, {"revision", 0},
                             {"expiresAt", iso(addSeconds(core::UtcTime::now(), 100))}}},
            {"ok", true}});
    EXPECT_EQ(codeOf(settle(api->prepare(0))), "invalidResponse");
    // 95 bytes is not the size begin expects, and the empty log below shows that nothing was sent.
    EXPECT_EQ(codeOf(settle(api->begin(anAttempt(), core::SecretBytes(95)))), "invalidResponse");
    EXPECT_TRUE(server().log("POST", "/api/v2/pin/attempts/begin").isEmpty());
}

// A request that changes the configuration carries a grant or a legacy proof, not both, and either
// must be 32 bytes. The all-zero rule differs: such a grant is refused, such a proof is sent.
TEST_F(PinProtocolClientsTest, ConfigurationRequestsCarryOneAuthority)
{
    const struct
    {
        const char *why;
        std::optional<QByteArray> grant;
        std::optional<QByteArray> proof;
        const char *header; // sent, with the Base64 of the bytes given; nullptr: nothing is sent
    } cases[] = {
        {"grant and proof", QByteArray(32, '\x03'), QByteArray(32, '\x04'), nullptr},
        {"all-zero grant", QByteArray(32, '\0'), std::nullopt, nullptr},
        {"31-byte proof", std::nullopt, QByteArray(31, '\x04'), nullptr},
        {"all-zero proof", std::nullopt, QByteArray(32, '\0'), "x-pin-proof"},
        {"grant", QByteArray(32, '\x03'), std::nullopt, "x-pin-grant"},
    };
    // The table keeps plain bytes and each round makes its own SecretBytes, because the authority
    // is moved into prepare and is gone afterwards.
    const auto bytes = [](const QByteArray &b) {
        return core::SecretBytes(std::vector<std::uint8_t>(b.begin(), b.end()));
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        PinAuthority authority;
        if (c.grant)
            authority.grant = bytes(*c.grant);
        if (c.proof)
            authority.legacyProof = bytes(*c.proof);
        const auto before = server().log("POST", "/api/v2/pin/configuration").size();
        // Queued only when a request is expected; an answer left unused would be served to a later
        // round.
        if (c.header)
            server().answerNext("POST", "/api/v2/pin/configuration", 409, QJsonObject {});
        const auto outcome = settle(config->prepare(0, "migrate", "normal", std::move(authority)));
        const auto sent = server().log("POST", "/api/v2/pin/configuration");
        if (!c.header) {
            EXPECT_EQ(codeOf(outcome), "invalidInput");
            EXPECT_EQ(sent.size(), before);
            continue;
        }
        // The 409 merely ends the call once the request is logged; the headers are what this case
        // is about.
        EXPECT_EQ(codeOf(outcome), "unavailable");
        ASSERT_EQ(sent.size(), before + 1);
        const auto headers = sent.last().toObject().value("headers").toObject();
        // A case that gets this far has exactly one of the two values, so when there is no grant
        // the proof can be dereferenced.
        EXPECT_EQ(headers.value(c.header).toString(), b64(c.grant ? *c.grant : *c.proof));
        // Adds two booleans: a sum of 1 means that one header is present and the other is missing.
        EXPECT_EQ(headers.contains("x-pin-grant") + headers.contains("x-pin-proof"), 1);
    }
    // Removing with an empty authority is refused by the client, while the setup calls of the next
    // test go out with an empty one.
    EXPECT_EQ(codeOf(settle(config->prepare(0, "remove", "normal", {}))), "invalidInput");
}

TEST_F(PinProtocolClientsTest, ConfigurationAnswersAreCheckedAndRefusalsMapped)
{

    // A ticket that fits this account and device, with a 32-byte capability and 100 s to run, so
    // the revision alone decides whether it is accepted.
    const auto ticketAnswer = [this](int revision) {
        return QJsonObject {
            {"ticket",
                QJsonObject {{"registrationId", QString::fromStdString(newUuid())},
                    {"capability", b64(QByteArray(32, '\x05'))},
                    {"credentialId",
                        QString::fromStdString("vesk/pin/1/" + uuidHex(accountId) + "/"
                            + uuidHex(deviceId) + "/" + std::string(32, 'b'))},
                    {"revision", revision},
                    {"expiresAt", iso(addSeconds(core::UtcTime::now(), 100))}}},
            {"ok", true}};
    };
    // The ticket must not be of revision 0, even though 0 is what prepare was called with; the
    // same call accepts revision 1 further down.
    server().answerNext("POST", "/api/v2/pin/configuration", 200, ticketAnswer(0));
    EXPECT_EQ(codeOf(settle(config->prepare(0, "setup", "normal", {}))), "invalidResponse");
    const auto refusal = [](const QJsonObject &flags) {
        return QJsonObject {{"ticket", QJsonValue::Null}, {"errors", flags}, {"ok", false}};
    };
    // With two flags set the client reports one. QJsonObject keeps its keys sorted, so codesEqual
    // comes first, and revisionConflict as the result shows that the client ranks the flags
    // itself.
    server().answerNext("POST", "/api/v2/pin/configuration", 200,
        refusal(QJsonObject {{"codesEqual", true}, {"revisionConflict", true}}));
    EXPECT_EQ(codeOf(settle(config->prepare(0, "setup", "normal", {}))), "revisionConflict");
    // The specific reason wins over the general invalidInput, so the user can be led to the
    // emergency setup.
    server().answerNext("POST", "/api/v2/pin/configuration", 200,
        refusal(QJsonObject {{"invalidInput", true}, {"emergencySetupRequired", true}}));
    EXPECT_EQ(codeOf(settle(config->prepare(0, "setup", "normal", {}))), "emergencySetupRequired");
    // The last argument queues the 500 twice, for the request and for its one retry.
    server().answerNext("POST", "/api/v2/pin/configuration", 500, QJsonObject {}, 2);
    const auto failed = settle(config->prepare(0, "setup", "normal", {}));
    ASSERT_TRUE(failed.failedWith<PinProtocolFailure>());
    EXPECT_EQ(failed.failure<PinProtocolFailure>()->message(),
        "Ошибка сервера. Повторите эту настройку.");
    server().answerNext("POST", "/api/v2/pin/configuration", 409, QJsonObject {});
    EXPECT_EQ(codeOf(settle(config->prepare(0, "setup", "normal", {}))), "unavailable");
    // An answer that cannot be read is the HTTP client's failure: refused, not retried.
    const auto before409 = server().log("POST", "/api/v2/pin/configuration").size();
    server().answerNext("POST", "/api/v2/pin/configuration", 200, QJsonArray {});
    const auto unreadable = settle(config->prepare(0, "setup", "normal", {}));
    ASSERT_TRUE(unreadable.failedWith<PinProtocolFailure>());
    EXPECT_EQ(unreadable.failure<PinProtocolFailure>()->code(), "unavailable");
    // Same code and path as any refusal, so the text speaks of a rejected setting and not of a
    // server error like the one after the 500.
    EXPECT_EQ(unreadable.failure<PinProtocolFailure>()->message(),
        "Сервер отклонил настройку защиты устройства.");
    EXPECT_EQ(server().log("POST", "/api/v2/pin/configuration").size(), before409 + 1);

    // An expired ticket may still remove, not register.
    server().answerNext("POST", "/api/v2/pin/configuration", 200, ticketAnswer(1));
    auto ticket = settle(config->prepare(0, "setup", "unprotected", {}));
    ASSERT_TRUE(ticket.succeeded()) << codeOf(ticket);
    // Changed on the ticket already received: the client judges the age again at the moment of
    // use, not only when the answer arrives.
    ticket.value->expiresAt = addSeconds(core::UtcTime::now(), -1);
    // The target changes together with the call: normal for registering here, unprotected again
    // for the removal below.
    ticket.value->target = "normal";
    EXPECT_EQ(codeOf(settle(config->registerPin(
                  *ticket.value, core::SecretBytes::random(32), {}, std::nullopt))),
        "invalidInput");
    ticket.value->target = "unprotected";
    const auto before = server().log("DELETE", "/api/v2/pin").size();
    // The outcome is not looked at; the logged DELETE alone shows that the ticket's age did not
    // stop the call before sending.
    settle(config->remove(*ticket.value, 0, {}));
    EXPECT_EQ(server().log("DELETE", "/api/v2/pin").size(), before + 1);
}

TEST_F(PinRoadTest, UnlockServiceRefusesASecondRunAndCancelsAtCleanup)
{
    ASSERT_TRUE(configure("731904").succeeded());
    const auto service = unlockService();
    // Holds back the answer to finish for 1.5 s, so the first unlock is still running when the
    // second one and the cleanup arrive.
    server().delayNext("POST", "/api/v2/pin/attempts/finish", 1500);
    // A QCoro task runs as soon as it is called, up to its first suspension, so this unlock is
    // already under way before the second one is tried.
    auto first = service->unlock(pinOf("731904"), 1);
    const auto second = settle(service->unlock(pinOf("731904"), 1));
    ASSERT_TRUE(second.failedWith<PinProtocolFailure>());
    EXPECT_EQ(
        second.failure<PinProtocolFailure>()->message(), "Предыдущая попытка ещё выполняется.");
    // A log-out while the finish is in flight: the unlock ends cancelled and its grant is closed.
    ASSERT_TRUE(spinUntil(
        [] {
            return !StandInServer::shared().log("POST", "/api/v2/pin/attempts/finish").isEmpty();
        },
        std::chrono::seconds(15)));
    bool wiped = false;
    // A coroutine lambda reads its captures through its closure, so both the closure and wiped
    // have to live until the cleanup has finished; as locals of the test they do.
    const core::session::PinOperationBarrier::Body wipe = [&wiped]() -> QCoro::Task<void> {
        wiped = true;
        co_return;
    };
    // Started before the first unlock is settled, so it is the cleanup that cancels it. The unlock
    // is settled first, then the cleanup, whose body must have run by then.
    auto cleanup = barrier->cleanup(accountId, wipe);
    const auto outcome = settle(std::move(first));
    EXPECT_EQ(codeOf(outcome), "cancelled");
    EXPECT_TRUE(settle(std::move(cleanup)).succeeded());
    EXPECT_TRUE(wiped);
    // Waits, because the close request may reach the log later than the outcome reaches the test.
    EXPECT_EQ(server().waitForLog("POST", "/api/v2/pin/sessions/close").size(), 1);
    EXPECT_FALSE(service->hasPending());
}

} // namespace pin::test
