// The calls gateway against the stand-in server (a whole call, what goes out) and against the
// scripted server (refusals, broken and hostile answers, failed requests).
#include "api/operations/calls_api.h"
#include "calls_fixture.h"
#include "features/calls/domain/call_failure.h"
#include "features/calls/gateway/calls_api.h"
#include "local_http_server.h"

#include <functional>

namespace calls::test {
namespace {

using api::test::jsonAnswer;
using api::test::LocalHttpServer;
using api::test::refusal;
using api::test::ScriptedAnswer;
using api::test::Seen;
using api::test::TestAccount;

// Expected when a reply came but held nothing: an empty body for start, a JSON null for
// iceServers. incoming, accept and frame read an empty body as an ordinary negative result
// instead.
const char kNoAnswer[] = "Сервер не ответил.";
// Covers more than a lost connection: the scripted tests also expect it for a 500, a 403, a body
// of the wrong shape and a body cut short.
const char kNoConnection[] = "Нет связи с сервером.";

// Turns an outcome into one text, so a table can compare it with the expected message. A success
// gives "succeeded", which matches no expected message, so a request that wrongly passes shows up
// as a readable mismatch.
template <typename T> std::string failureOf(const testing_support::Outcome<T> &outcome)
{
    // A CallFailure is looked for first because its message is what the tests compare; the texts
    // below tell the other endings apart in the output.
    if (const auto failure = outcome.template failure<CallFailure>())
        return failure->message();
    if (outcome.timedOut)
        return "timed out";
    return outcome.error ? "other failure" : "succeeded";
}

std::unique_ptr<CallsApi> gatewayOn(std::shared_ptr<core::HttpClient> client, std::string secret)
{
    // Two classes share a name here: the unqualified CallsApi is calls::CallsApi, the gateway
    // under test, and it wraps api::CallsApi, which gets the HTTP client and the serializers.
    return std::make_unique<CallsApi>(
        std::make_shared<api::CallsApi>(std::move(client), api::standardSerializers()),
        accounts::DeviceSecret::fromText(secret));
}

class CallsGatewayStandIn : public api::test::CallsTest
{
protected:
    std::unique_ptr<CallsApi> gateway(const TestAccount &account)
    {
        return gatewayOn(client(), account.secret);
    }

    // Only the device secret goes out: a call works while the PIN lock is closed.
    static void expectOnlyTheDeviceSecret()
    {
        // Looks at the last request the server recorded, so it has to be called right after the
        // operation it is meant for; another request in between would be checked instead.
        const auto headers = lastSeen().value("headers").toObject();
        EXPECT_FALSE(headers.contains("x-pin-proof"));
        EXPECT_FALSE(headers.contains("x-pin-grant"));
    }
};

// Alice calls, Bob answers and Carol gets in the way. The order is part of the test: later steps
// rely on the server state left by earlier ones, from the relays asked for before the call exists
// to the requests made after its end.
TEST_F(CallsGatewayStandIn, CarriesAWholeCallFromRelaysToTheEnd)
{
    // Signing up alone would not be enough here: between people who are not mutual contacts both
    // the relays and start give unavailable, as the next test shows.
    const auto people = circle({"alice", "bob", "carol"});
    const auto &alice = people[0];
    const auto &bob = people[1];
    const auto &carol = people[2];
    // Sets the relay the server hands out, so it has to come before the first iceServers call; the
    // same URL is compared below.
    server().control("POST", "/calls/relay",
        QJsonObject {{"urls", QJsonArray {"turn:127.0.0.1:3478?transport=udp"}},
            {"secret", "relay-secret"}, {"ttlSeconds", 600}});
    const auto caller = gateway(alice);
    const auto callee = gateway(bob);
    const auto callId = api::test::newUuid();
    // With the suffix "/accept" this gives "/api/v1/calls/", the call id and "/accept".
    const auto path = [&](const char *suffix) { return str("/api/v1/calls/" + callId + suffix); };

    // The caller picks the call id itself and asks for relays before the call is started, so it
    // names the peer in the body.
    const auto relays = settle(caller->iceServers(callId, bob.id));
    ASSERT_TRUE(relays.succeeded()) << failureOf(relays);
    EXPECT_EQ(relays.value->outcome, StartCallOutcome::started);
    ASSERT_EQ(relays.value->servers.size(), 1u);
    EXPECT_EQ(relays.value->servers[0].urls,
        std::vector<std::string> {"turn:127.0.0.1:3478?transport=udp"});
    // The user name and credential are made by the server, so the test can expect no more than the
    // caller's id at the end of one and some text in the other.
    EXPECT_TRUE(relays.value->servers[0].username.ends_with(":" + alice.id));
    EXPECT_FALSE(relays.value->servers[0].credential.empty());
    expectSeen(Seen {
        "POST", path("/ice-servers"), {}, QJsonObject {{"peerId", str(bob.id)}}, alice.secret});
    expectOnlyTheDeviceSecret();

    EXPECT_EQ(
        settle(caller->start(callId, bob.id, "sealed-offer")).value, StartCallOutcome::started);
    expectSeen(Seen {"POST", "/api/v1/calls", {},
        QJsonObject {{"callId", str(callId)}, {"peerId", str(bob.id)}, {"offer", "sealed-offer"}},
        alice.secret});
    expectOnlyTheDeviceSecret();

    // Someone else calling either side meanwhile hears busy, at both steps.
    const auto other = gateway(carol);
    // Carol uses a fresh call id each time. Her relay request aims at Bob, the called side, and
    // her start at Alice, the calling side, so both count as busy even before Bob has answered.
    EXPECT_EQ(settle(other->iceServers(api::test::newUuid(), bob.id)).value->outcome,
        StartCallOutcome::busy);
    EXPECT_EQ(
        settle(other->start(api::test::newUuid(), alice.id, "x")).value, StartCallOutcome::busy);

    // Still Alice's call with her offer unchanged: Carol's refused attempts have not replaced it.
    const auto pending = settle(callee->incoming());
    ASSERT_TRUE(pending.succeeded()) << failureOf(pending);
    EXPECT_EQ(*pending.value, (IncomingCallInfo {callId, alice.id, "sealed-offer"}));
    expectSeen(Seen {"GET", "/api/v1/calls/incoming", {}, QJsonValue::Null, bob.secret});

    // The callee passes no peer, and the body is then an empty object, not one with an empty
    // peerId.
    const auto calleeRelays = settle(callee->iceServers(callId));
    EXPECT_EQ(calleeRelays.value->outcome, StartCallOutcome::started);
    expectSeen(Seen {"POST", path("/ice-servers"), {}, QJsonObject {}, bob.secret});

    EXPECT_EQ(settle(callee->accept(callId, "sealed-answer")).value, AcceptCallOutcome::accepted);
    expectSeen(
        Seen {"POST", path("/accept"), {}, QJsonObject {{"answer", "sealed-answer"}}, bob.secret});
    // Another answer for the same call lost the race.
    EXPECT_EQ(settle(callee->accept(callId, "another-answer")).value,
        AcceptCallOutcome::answeredElsewhere);

    // True means the server took the frame. After the end the same operation gives false, which is
    // a result and not a failure.
    EXPECT_EQ(settle(caller->frame(callId, "frame-1")).value, true);
    expectSeen(Seen {"POST", path("/frames"), {}, QJsonObject {{"data", "frame-1"}}, alice.secret});

    EXPECT_TRUE(settle(caller->end(callId, "hangup")).succeeded());
    expectSeen(Seen {"POST", path("/end"), {}, QJsonObject {{"reason", "hangup"}}, alice.secret});
    expectOnlyTheDeviceSecret();

    // After the end: nothing pending, frames not taken, accepting finds nothing, and a repeated
    // end notice is harmless.
    const auto afterEnd = settle(callee->incoming());
    ASSERT_TRUE(afterEnd.succeeded()) << failureOf(afterEnd);
    // Two optionals are nested here: the outer one says that the request succeeded, the inner one
    // that there is no call. The assertion above makes the first dereference valid.
    EXPECT_EQ(*afterEnd.value, std::nullopt);
    EXPECT_EQ(settle(callee->frame(callId, "late")).value, false);
    EXPECT_EQ(settle(callee->accept(callId, "sealed-answer")).value, AcceptCallOutcome::notFound);
    EXPECT_TRUE(settle(callee->end(callId, "hangup")).succeeded());
}

TEST_F(CallsGatewayStandIn, SomeoneWhoIsNotAMutualContactIsUnavailable)
{
    // Two accounts with no contact between them. The refusal is a normal result with an empty
    // relay list, not a CallFailure, so value can be compared directly.
    const auto alice = signUp("alice");
    const auto dave = signUp("dave");
    const auto gw = gateway(alice);
    EXPECT_EQ(settle(gw->iceServers(api::test::newUuid(), dave.id)).value,
        (IceServersResult {{}, StartCallOutcome::unavailable}));
    EXPECT_EQ(
        settle(gw->start(api::test::newUuid(), dave.id, "x")).value, StartCallOutcome::unavailable);
}

TEST_F(CallsGatewayStandIn, AnUnknownDeviceSecretIsRefusedWithItsOwnText)
{
    // A new random secret that no account was signed up with, so the refusal comes from the
    // server. The scripted 401 case expects the same text.
    const auto gw = gatewayOn(client(), api::test::randomBase64(32));
    const auto outcome = settle(gw->incoming());
    EXPECT_EQ(failureOf(outcome), "Сервер не подтвердил аккаунт.");
}

// Each case gets its own scripted server, so an answer never leaks into the next case.
class CallsGatewayScripted : public ::testing::Test
{
protected:
    // Replaces the server, which destroys the one before it. A gateway from an earlier call then
    // points at an address that is gone, and received() shows the requests of the newest server
    // alone.
    std::unique_ptr<CallsApi> gatewayFor(ScriptedAnswer answer)
    {
        server = std::make_unique<LocalHttpServer>();
        server->answerWith(std::move(answer));
        return gatewayOn(client(server->baseUrl()), kSecret);
    }

    static std::shared_ptr<core::HttpClient> client(QUrl base)
    {
        core::HttpClientOptions options;
        options.baseUrl = std::move(base);
        // Connecting, sending and receiving are each limited to five seconds, so a request that
        // gets stuck ends as a failure instead of holding up the test.
        options.connectTimeout = options.sendTimeout = options.receiveTimeout
            = std::chrono::seconds(5);
        return std::make_shared<core::HttpClient>(std::move(options));
    }

    // A port nobody listens on any more.
    static QUrl deadAddress()
    {
        // The server lives just long enough to be given a port. The URL is copied into the result
        // before gone is destroyed, so the caller gets a real local address whose listener has
        // closed.
        LocalHttpServer gone;
        return gone.baseUrl();
    }

    std::unique_ptr<LocalHttpServer> server;
    static constexpr const char *kSecret = "AAUIAtANDqtOTPzRFC1OWrPPAwXKESOQNOeeKrhjHt1=";
    // Both ids are lower case and well formed: the third group starts with the version digit 4,
    // the fourth with 8 here and with a in peerId. Some of the malformed ids below differ in just
    // these places.
    const std::string callId = "6c1d2e3f-4a5b-4c6d-8e7f-0a1b2c3d4e5f";
    const std::string peerId = "0f1e2d3c-4b5a-4968-a7b6-c5d4e3f2a1b0";
};

// Every operation meets every answer: 6 operations times 7 answers give 42 runs, and one more per
// operation against a closed port makes 48.
TEST_F(CallsGatewayScripted, EveryFailedRequestBecomesACallFailureOfItsStatus)
{
    using Run = std::function<std::string(CallsGateway &)>;
    // Each entry reduces an operation with its own result type to one text, which lets a single
    // loop run them all.
    const std::vector<std::pair<const char *, Run>> operations = {
        {"start", [&](CallsGateway &g) { return failureOf(settle(g.start(callId, peerId, "o"))); }},
        {"iceServers", [&](CallsGateway &g) { return failureOf(settle(g.iceServers(callId))); }},
        {"incoming", [&](CallsGateway &g) { return failureOf(settle(g.incoming())); }},
        {"accept", [&](CallsGateway &g) { return failureOf(settle(g.accept(callId, "a"))); }},
        // A frame or end request that failed must not pass for one that went through.
        {"frame", [&](CallsGateway &g) { return failureOf(settle(g.frame(callId, "f"))); }},
        {"end", [&](CallsGateway &g) { return failureOf(settle(g.end(callId, "hangup"))); }},
    };
    // The status decides before the body does: 401 and 429 have texts of their own, and a 403
    // fails even though its body says ok. With status 200 the body must be a whole JSON object of
    // the right types: "yes" is no boolean and 7 is no call.
    const struct
    {
        const char *why;
        ScriptedAnswer answer;
        const char *message;
    } refusals[] = {
        {"401", refusal(401, "Unauthorized", R"({"code":"unauthorized"})"),
            "Сервер не подтвердил аккаунт."},
        {"429", refusal(429, "Too Many Requests"), "Слишком много запросов. Подождите минуту."},
        {"500", refusal(500, "Internal Server Error"), kNoConnection},
        {"403 with a body", refusal(403, "Forbidden", R"({"ok":true})"), kNoConnection},
        {"200 whose body is not the record", jsonAnswer(R"({"ok":"yes","call":7})"), kNoConnection},
        {"200 with a JSON list", jsonAnswer(R"([{"ok":true}])"), kNoConnection},
        {"200 cut short", api::test::cutShortAnswer(R"({"ok":true})"), kNoConnection},
    };
    for (const auto &[name, run] : operations) {
        for (const auto &c : refusals) {
            SCOPED_TRACE(std::string(name) + ": " + c.why);
            auto gw = gatewayFor(c.answer);
            EXPECT_EQ(run(*gw), c.message);
        }
        SCOPED_TRACE(std::string(name) + ": nobody listening");
        // The temporary gateway lives to the end of the statement, and run settles the request
        // before it returns.
        EXPECT_EQ(run(*gatewayOn(client(deadAddress()), kSecret)), kNoConnection);
    }
}

TEST_F(CallsGatewayScripted, StartAndRelayRefusalsReadAsBusyOnlyWhenTheServerSaysSo)
{
    // An ok of true wins over a busy flag. In a refusal, a busy flag that is exactly true gives
    // busy; false, null, no flag or another flag gives unavailable.
    const struct
    {
        const char *why;
        const char *body;
        StartCallOutcome outcome;
    } cases[] = {
        {"ok", R"({"ok":true})", StartCallOutcome::started},
        {"ok with a stray busy flag", R"({"ok":true,"errors":{"busy":true}})",
            StartCallOutcome::started},
        {"refused without errors", R"({"ok":false})", StartCallOutcome::unavailable},
        {"refused with no flag set", R"({"ok":false,"errors":{}})", StartCallOutcome::unavailable},
        {"busy", R"({"ok":false,"errors":{"busy":true}})", StartCallOutcome::busy},
        {"busy false", R"({"ok":false,"errors":{"busy":false}})", StartCallOutcome::unavailable},
        {"busy null", R"({"ok":false,"errors":{"busy":null}})", StartCallOutcome::unavailable},
        {"call conflict", R"({"ok":false,"errors":{"callConflict":true}})",
            StartCallOutcome::unavailable},
        {"no mutual contact", R"({"ok":false,"errors":{"mutualContactsRequired":true}})",
            StartCallOutcome::unavailable},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(
            settle(gatewayFor(jsonAnswer(c.body))->start(callId, peerId, "o")).value, c.outcome);
        // The relay answer carries the same flags beside its list.
        QByteArray relay(c.body);
        // Position 1 is just after the opening brace, so {"ok":false} becomes
        // {"iceServers":[],"ok":false}. The inserted text ends in a comma, so the body needs at
        // least one member, as each row has.
        relay.insert(1, R"("iceServers":[],)");
        const auto relays = settle(gatewayFor(jsonAnswer(relay))->iceServers(callId, peerId));
        EXPECT_EQ(relays.value, (IceServersResult {{}, c.outcome}));
    }
    // An answer with no record in it is not taken for a refusal: it fails, while {"ok":false}
    // gives a result.
    const auto started = settle(gatewayFor(jsonAnswer(""))->start(callId, peerId, "o"));
    EXPECT_EQ(failureOf(started), kNoAnswer);
    EXPECT_EQ(failureOf(settle(gatewayFor(jsonAnswer("null"))->iceServers(callId))), kNoAnswer);
}

TEST_F(CallsGatewayScripted, RelaysArePassedOnInTheServersOrderButNotFromARefusal)
{
    // The entry without URLs in the middle is expected back as it is: nothing is sorted, merged or
    // dropped on the way.
    const auto gw = gatewayFor(jsonAnswer(R"({"ok":true,"iceServers":[
        {"urls":["turns:b.example:443?transport=tcp","turn:b.example:3478"],"username":"u2","credential":"c2"},
        {"urls":[],"username":"","credential":""},
        {"urls":["stun:a.example"],"username":"u1","credential":"c1"}]})"));
    const auto result = settle(gw->iceServers(callId, peerId));
    ASSERT_TRUE(result.succeeded()) << failureOf(result);
    EXPECT_EQ(result.value->outcome, StartCallOutcome::started);
    EXPECT_EQ(result.value->servers,
        (std::vector<IceServerConfig> {
            {{"turns:b.example:443?transport=tcp", "turn:b.example:3478"}, "u2", "c2"},
            {{}, "", ""}, {{"stun:a.example"}, "u1", "c1"}}));
    // received() still belongs to the first server, so this has to come before the next
    // gatewayFor. The body is compared byte for byte, without spaces.
    ASSERT_EQ(server->received().size(), 1u);
    EXPECT_EQ(server->received()[0].body, R"({"peerId":"0f1e2d3c-4b5a-4968-a7b6-c5d4e3f2a1b0"})");

    // A refusal that also lists relays gives none of them.
    const auto refused = settle(gatewayFor(
        jsonAnswer(
            R"({"ok":false,"errors":{"busy":true},"iceServers":[{"urls":["turn:x"],"username":"u","credential":"c"}]})"))
                                    ->iceServers(callId));
    EXPECT_EQ(refused.value, (IceServersResult {{}, StartCallOutcome::busy}));
    // Index 0 is now the refused request, since gatewayFor has put a new server in place; without
    // a peer its body is an empty object.
    EXPECT_EQ(server->received()[0].body, "{}");
}

TEST_F(CallsGatewayScripted, AnIncomingCallWithoutWellFormedIdsIsNoCall)
{
    // Joins the ids into the JSON without escaping, so a case must not use quotes or backslashes.
    // The offer contains markup to show that it is passed on as plain text.
    const auto answerWith = [](const std::string &id, const std::string &peer) {
        return QByteArray::fromStdString(R"({"ok":true,"call":{"callId":")" + id + R"(","peerId":")"
            + peer + R"(","offer":"<b>offer</b>","createdAt":"2026-12-15T10:00:00Z"}})");
    };
    const std::string good = "6c1d2e3f-4a5b-4c6d-8e7f-0a1b2c3d4e5f";
    const std::string zero = "00000000-0000-0000-0000-000000000000";
    const std::string upperPeer = QString::fromStdString(peerId).toUpper().toStdString();
    // An id needs its hyphens, a known version and a known variant: a third group starting with 9,
    // as in 9c6d, is refused, and so is a fourth starting with c, as in ce7f. The all-zero and
    // all-f ids are taken as well.
    const struct
    {
        const char *why;
        QByteArray body;
        std::optional<IncomingCallInfo> taken; // none: no call
    } cases[] = {
        {"well formed", answerWith(good, peerId), IncomingCallInfo {good, peerId, "<b>offer</b>"}},
        {"ok false does not hide a pending call",
            answerWith(good, peerId).replace(R"("ok":true)", R"("ok":false)"),
            IncomingCallInfo {good, peerId, "<b>offer</b>"}},
        {"ids in upper case are taken in lower case",
            answerWith("6C1D2E3F-4A5B-4C6D-8E7F-0A1B2C3D4E5F", upperPeer),
            IncomingCallInfo {good, peerId, "<b>offer</b>"}},
        {"call id all zero", answerWith(zero, peerId),
            IncomingCallInfo {zero, peerId, "<b>offer</b>"}},
        {"caller id all f", answerWith(good, "ffffffff-ffff-ffff-ffff-ffffffffffff"),
            IncomingCallInfo {good, "ffffffff-ffff-ffff-ffff-ffffffffffff", "<b>offer</b>"}},
        {"no call", R"({"ok":true})", std::nullopt},
        {"call null", R"({"ok":true,"call":null})", std::nullopt},
        {"empty body", "", std::nullopt},
        {"call id not an id", answerWith("not-an-id", peerId), std::nullopt},
        {"call id with markup", answerWith("<img src=x>", peerId), std::nullopt},
        {"call id of version 9", answerWith("6c1d2e3f-4a5b-9c6d-8e7f-0a1b2c3d4e5f", peerId),
            std::nullopt},
        {"call id of variant c", answerWith("6c1d2e3f-4a5b-4c6d-ce7f-0a1b2c3d4e5f", peerId),
            std::nullopt},
        {"call id without hyphens", answerWith("6c1d2e3f4a5b4c6d8e7f0a1b2c3d4e5f", peerId),
            std::nullopt},
        {"call id with a trailing space", answerWith(good + " ", peerId), std::nullopt},
        {"caller id empty", answerWith(good, ""), std::nullopt},
        {"caller id a path", answerWith(good, "../../accounts"), std::nullopt},
        {"caller id of version 9", answerWith(good, "0f1e2d3c-4b5a-9968-a7b6-c5d4e3f2a1b0"),
            std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        const auto outcome = settle(gatewayFor(jsonAnswer(c.body))->incoming());
        // A malformed id is not a failure: the request still succeeds and the result is empty, the
        // same as when no call is pending.
        ASSERT_TRUE(outcome.succeeded()) << failureOf(outcome);
        EXPECT_EQ(*outcome.value, c.taken);
    }
}

TEST_F(CallsGatewayScripted, AcceptFrameAndEndReadOnlyWhatTheyMust)
{
    // For accept, a refusal gives answeredElsewhere if that flag is set, even beside notFound, and
    // otherwise notFound. For frame just an ok gives true; the refusals and the empty body all
    // read as false.
    const struct
    {
        const char *why;
        const char *body;
        AcceptCallOutcome accept;
        bool frameTaken;
    } cases[] = {
        {"ok", R"({"ok":true})", AcceptCallOutcome::accepted, true},
        {"empty body", "", AcceptCallOutcome::notFound, false},
        {"refused without errors", R"({"ok":false})", AcceptCallOutcome::notFound, false},
        {"not found", R"({"ok":false,"errors":{"notFound":true}})", AcceptCallOutcome::notFound,
            false},
        {"answered elsewhere", R"({"ok":false,"errors":{"answeredElsewhere":true}})",
            AcceptCallOutcome::answeredElsewhere, false},
        {"both flags", R"({"ok":false,"errors":{"notFound":true,"answeredElsewhere":true}})",
            AcceptCallOutcome::answeredElsewhere, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(settle(gatewayFor(jsonAnswer(c.body))->accept(callId, "a")).value, c.accept);
        EXPECT_EQ(settle(gatewayFor(jsonAnswer(c.body))->frame(callId, "f")).value, c.frameTaken);
        // The end answer is not read: any body that arrived means the notice went through.
        EXPECT_TRUE(settle(gatewayFor(jsonAnswer(c.body))->end(callId, "hangup")).succeeded());
        // The three operations above used a server each, and this one saw the end request alone,
        // so the header checks below cover the request whose answer is ignored.
        ASSERT_EQ(server->received().size(), 1u);
        EXPECT_EQ(server->received()[0].header("authorization"), QByteArray("Bearer ") + kSecret);
        EXPECT_FALSE(server->received()[0].header("x-pin-proof"));
        EXPECT_FALSE(server->received()[0].header("x-pin-grant"));
    }
}

} // namespace
} // namespace calls::test
