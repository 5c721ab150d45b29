// CallsApi against the stand-in server: what each one-to-one call operation sends and how its
// answer reads, the refusal flags, and the answers the operations must not mistake for others.
#include "api/operations/calls_api.h"
#include "calls_fixture.h"

using namespace api;
using namespace api::test;

namespace {

// Adds the API under test and a request builder to the shared calls fixture, which supplies the
// server, the accounts and the helpers that wait for answers.
class CallsApiTest : public CallsTest
{
protected:
    CallsApi calls() const { return CallsApi(client(), standardSerializers()); }

    // The offer has a default because most tests do not care about it. Passing another one for the
    // same call id is how the conflict case below is provoked.
    StartCallRequest startRequest(const std::string &callId, const TestAccount &peer,
        const std::string &offer = "sealed-offer")
    {
        return make<StartCallRequest>([&](StartCallRequestBuilder &b) {
            b.set(&StartCallRequest::callId, callId)
                .set(&StartCallRequest::peerId, peer.id)
                .set(&StartCallRequest::offer, offer);
        });
    }
};

// The rows tell one story on a server that keeps state, so their order matters: Alice asks for
// relays, places the call, Bob sees and accepts it, a frame passes, Alice hangs up, and only then
// does the history hold a completed call. Each row pairs an action and its checks with the request
// the server should have seen.
TEST_F(CallsApiTest, EveryOperationSendsItsRequestAndReadsItsAnswer)
{
    const auto people = circle({"alice", "bob"});
    const auto &alice = people[0];
    const auto &bob = people[1];
    // Sets the relay that the server hands out. The first row expects exactly this URL back.
    server().control("POST", "/calls/relay",
        QJsonObject {{"urls", QJsonArray {"turn:127.0.0.1:3478?transport=udp"}},
            {"secret", "relay-secret"}, {"ttlSeconds", 600}});
    const auto api = calls();
    const auto callId = newUuid();
    const auto toCall
        = [&](const std::string &suffix) { return str("/api/v1/calls/" + callId + suffix); };
    // JSON null stands for a request without any body. That differs from the empty object expected
    // when relays are fetched while accepting.
    const auto noBody = QJsonValue::Null;

    const std::vector<OperationCase> cases = {
        {"getCallIceServers while placing",
            [&] {
                // No call exists under this id yet, so the request has to name the peer. Once the
                // call is placed, Bob's request further down can leave the peer out.
                const auto r = answer(
                    api.getCallIceServers(callId, IceServersRequest {bob.id}, alice.auth()));
                EXPECT_TRUE(r.ok);
                // An ASSERT leaves only this lambda, not the whole test, and it needs a lambda
                // that returns void. It guards the indexing that follows.
                ASSERT_EQ(r.iceServers.size(), 1u);
                EXPECT_EQ(r.iceServers[0].urls,
                    std::vector<std::string> {"turn:127.0.0.1:3478?transport=udp"});
                EXPECT_TRUE(r.iceServers[0].username.ends_with(":" + alice.id));
                // A SHA-1 MAC has 20 bytes. Base64 turns each started group of 3 into 4
                // characters, so 7 groups give 28.
                EXPECT_EQ(r.iceServers[0].credential.size(), 28u) << "Base64 of a SHA-1 MAC";
            },
            [&] {
                return Seen {"POST", toCall("/ice-servers"), {},
                    QJsonObject {{"peerId", str(bob.id)}}, alice.secret};
            }},
        {"startCall",
            [&] {
                const auto r = answer(api.startCall(startRequest(callId, bob), alice.auth()));
                EXPECT_TRUE(r.ok);
                // On success the errors object is absent altogether, not present with its flags
                // false.
                EXPECT_EQ(r.errors, std::nullopt);
            },
            [&] {
                return Seen {"POST", "/api/v1/calls", {},
                    QJsonObject {{"callId", str(callId)}, {"peerId", str(bob.id)},
                        {"offer", "sealed-offer"}},
                    alice.secret};
            }},
        {"getIncomingCall sends no body",
            [&] {
                const auto r = answer(api.getIncomingCall(bob.auth()));
                ASSERT_TRUE(r.call);
                EXPECT_EQ(r.call->callId, callId);
                EXPECT_EQ(r.call->peerId, alice.id);
                EXPECT_EQ(r.call->offer, "sealed-offer");
            },
            [&] {
                return Seen {"GET", "/api/v1/calls/incoming", {}, noBody, bob.secret};
            }},
        {"getCallIceServers while accepting sends an empty object",
            [&] {
                // Omitting the peer must still produce a body, the empty object, because this is a
                // POST with a record.
                const auto r
                    = answer(api.getCallIceServers(callId, IceServersRequest {}, bob.auth()));
                ASSERT_EQ(r.iceServers.size(), 1u);
                EXPECT_TRUE(r.iceServers[0].username.ends_with(":" + bob.id));
            },
            [&] {
                return Seen {"POST", toCall("/ice-servers"), {}, QJsonObject {}, bob.secret};
            }},
        {"acceptCall",
            [&] { EXPECT_TRUE(answer(api.acceptCall(callId, {"sealed-answer"}, bob.auth())).ok); },
            [&] {
                return Seen {"POST", toCall("/accept"), {},
                    QJsonObject {{"answer", "sealed-answer"}}, bob.secret};
            }},
        {"sendCallFrame",
            [&] { EXPECT_TRUE(answer(api.sendCallFrame(callId, {"frame-1"}, alice.auth())).ok); },
            [&] {
                return Seen {
                    "POST", toCall("/frames"), {}, QJsonObject {{"data", "frame-1"}}, alice.secret};
            }},
        {"endCall", [&] { EXPECT_TRUE(answer(api.endCall(callId, {"hangup"}, alice.auth())).ok); },
            [&] {
                return Seen {
                    "POST", toCall("/end"), {}, QJsonObject {{"reason", "hangup"}}, alice.secret};
            }},
        {"publishCallKey",
            [&] {
                // The id in the path is the peer the key is meant for, while the key's owner is
                // whoever signs the request. Alice therefore publishes under Bob's id, and Bob
                // reads it back under hers in the next row.
                const auto r = answer(api.publishCallKey(bob.id, {"cert-a"}, alice.auth()));
                EXPECT_TRUE(r.ok);
                EXPECT_EQ(r.certificate, "cert-a");
            },
            [&] {
                return Seen {"PUT", str("/api/v1/calls/keys/" + bob.id), {},
                    QJsonObject {{"certificate", "cert-a"}}, alice.secret};
            }},
        {"getPeerCallKey",
            [&] {
                EXPECT_EQ(answer(api.getPeerCallKey(alice.id, bob.auth())).certificate, "cert-a");
            },
            [&] {
                return Seen {"GET", str("/api/v1/calls/keys/" + alice.id), {}, noBody, bob.secret};
            }},
        {"getCallHistoryMetadata",
            [&] {
                // This is Bob's view, so the peer is Alice. The result is "completed" and
                // acceptedAt is set because earlier rows accepted the call before hanging up.
                const auto r = answer(api.getCallHistoryMetadata(bob.auth()));
                ASSERT_EQ(r.chats.size(), 1u);
                EXPECT_EQ(r.chats[0].peerId, alice.id);
                EXPECT_EQ(r.chats[0].lastCall.callId, callId);
                EXPECT_EQ(r.chats[0].lastCall.result, "completed");
                EXPECT_TRUE(r.chats[0].lastCall.acceptedAt);
            },
            [&] {
                return Seen {"GET", "/api/v1/calls/history", {}, noBody, bob.secret};
            }},
        {"getCallHistory sends before even when it is 0",
            [&] {
                // Zero is a real value here and must not be dropped as if it were unset: the query
                // still carries before=0. The call counts as incoming for Bob.
                const auto r = answer(api.getCallHistory(alice.id, 0, bob.auth()));
                ASSERT_EQ(r.calls.size(), 1u);
                EXPECT_FALSE(r.calls[0].outgoing);
                EXPECT_FALSE(r.hasMore);
            },
            [&] {
                return Seen {"GET", str("/api/v1/calls/history/" + alice.id), {{"before", "0"}},
                    noBody, bob.secret};
            }},
        {"readCallHistory",
            [&] { EXPECT_TRUE(answer(api.readCallHistory(alice.id, {1}, bob.auth())).ok); },
            [&] {
                return Seen {"POST", str("/api/v1/calls/history/" + alice.id + "/read"), {},
                    QJsonObject {{"throughId", 1}}, bob.secret};
            }},
    };
    run(cases);
}

// The server's refusals of these operations arrive as readable answers with named flags, not as an
// HttpFailure. The rows share one server and build on each other, so moving one can change what a
// later one sees.
TEST_F(CallsApiTest, RefusalsArriveAsFlags)
{
    const auto people = circle({"alice", "bob", "carol"});
    const auto &alice = people[0];
    const auto &bob = people[1];
    const auto &carol = people[2];
    // Signed up outside the circle, so this account is not a mutual contact of the others.
    const auto stranger = signUp("stranger");
    const auto api = calls();
    const auto ringing = newUuid();
    // Must succeed before the table runs: it makes Bob busy for Carol and takes the id that the
    // conflict and accept rows reuse.
    ASSERT_TRUE(answer(api.startCall(startRequest(ringing, bob), alice.auth())).ok);
    // No call is ever started with this id. The rows use it wherever the server must meet an id it
    // does not know.
    const auto ended = newUuid();
    using Flags = std::vector<std::string>;

    const struct
    {
        const char *why;
        // Stored as a function so that the request runs inside the loop, in row order and under
        // its trace, and not while the table is being built.
        std::function<Flags()> flags;
        Flags expected;
    } cases[] = {
        {"calling a stranger",
            [&] {
                return trueFlags(
                    answer(api.startCall(startRequest(newUuid(), stranger), alice.auth())).errors);
            },
            {"mutualContactsRequired"}},
        {"calling someone who rings already",
            [&] {
                return trueFlags(
                    answer(api.startCall(startRequest(newUuid(), bob), carol.auth())).errors);
            },
            {"busy"}},
        {"a taken call id with another offer",
            [&] {
                // Same id and same peer as the ringing call, but the offer is "other" instead of
                // "sealed-offer". The difference in content is what makes it a conflict.
                return trueFlags(
                    answer(api.startCall(startRequest(ringing, bob, "other"), alice.auth()))
                        .errors);
            },
            {"callConflict"}},
        {"accepting someone else's call",
            [&] { return trueFlags(answer(api.acceptCall(ringing, {"a"}, carol.auth())).errors); },
            {"notFound"}},
        {"a second, different answer",
            [&] {
                // The first answer has to be accepted for the second to be refused. It also turns
                // the ringing call into an accepted one, so Bob is in a call for the rows that
                // follow.
                EXPECT_TRUE(answer(api.acceptCall(ringing, {"first"}, bob.auth())).ok);
                return trueFlags(answer(api.acceptCall(ringing, {"second"}, bob.auth())).errors);
            },
            {"answeredElsewhere"}},
        {"a frame for a call that never was",
            [&] { return trueFlags(answer(api.sendCallFrame(ended, {"f"}, alice.auth())).errors); },
            {"notFound"}},
        {"relays for a call that was never placed",
            [&] {
                // Without a peer the request means an existing call, so the unknown id is what
                // gets refused. The next two rows send the same id with a peer, which asks for
                // relays to place a new call, and there the peer decides the flag.
                return trueFlags(answer(api.getCallIceServers(ended, {}, carol.auth())).errors);
            },
            {"notFound"}},
        {"relays to call someone in a call",
            [&] {
                return trueFlags(
                    answer(api.getCallIceServers(ended, {bob.id}, carol.auth())).errors);
            },
            {"busy"}},
        {"relays to call a stranger",
            [&] {
                return trueFlags(
                    answer(api.getCallIceServers(ended, {stranger.id}, carol.auth())).errors);
            },
            {"mutualContactsRequired"}},
        {"a call key for a stranger",
            [&] {
                return trueFlags(
                    answer(api.publishCallKey(stranger.id, {"c"}, alice.auth())).errors);
            },
            {"mutualContactsRequired"}},
        {"a call key past the server's limit",
            [&] {
                // 16 * 1024 + 1 is 16385 characters, one more than the largest certificate
                // accepted in the check after the loop.
                return trueFlags(answer(
                    api.publishCallKey(bob.id, {std::string(16 * 1024 + 1, 'c')}, alice.auth()))
                                     .errors);
            },
            {"invalidKey"}},
        {"no call key published",
            [&] { return trueFlags(answer(api.getPeerCallKey(carol.id, alice.auth())).errors); },
            {"keyUnavailable"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        // The whole list is compared, so an additional flag fails the row just as a missing one
        // does.
        EXPECT_EQ(c.flags(), c.expected);
    }
    EXPECT_FALSE(answer(api.endCall(ended, {"hangup"}, alice.auth())).ok)
        << "ending an unknown call";
    EXPECT_EQ(answer(api.publishCallKey(bob.id, {std::string(16 * 1024, 'c')}, alice.auth()))
                  .certificate->size(),
        16u * 1024)
        << "the largest certificate is taken";
}

// Covers four readings of an answer: a 204 is success without a record, a 200 that does not fit
// the record is a failure of kind Other, unknown keys are ignored, and an error status is
// BadResponse whatever its body says.
TEST_F(CallsApiTest, EmptyAndUnreadableAnswersAreToldApart)
{
    const auto alice = signUp("alice");
    const auto api = calls();

    server().answerNextRaw("GET", "/api/v1/calls/incoming", 204, {});
    // done gives the whole response, not just the record, because here the status is checked and
    // there is no record to read.
    const auto empty = done(api.getIncomingCall(alice.auth()));
    EXPECT_EQ(empty.status, 204);
    EXPECT_FALSE(empty.record) << "no body: no record, and no failure";

    // Scripts one body for the next startCall, then sends a well-formed request with new ids, so
    // the answer alone can cause the failure that is returned.
    const auto unreadable = [&](const QJsonValue &body) {
        server().answerNext("POST", "/api/v1/calls", 200, body);
        const auto outcome = settle(api.startCall(make<StartCallRequest>([&](auto &b) {
            b.set(&StartCallRequest::callId, newUuid())
                .set(&StartCallRequest::peerId, newUuid())
                .set(&StartCallRequest::offer, std::string("o"));
        }),
            alice.auth()));
        return outcome.failure<core::HttpFailure>();
    };
    // The first body is an object without "ok"; the other two are not objects at all.
    for (const auto &body : {json(R"({"errors":{}})"), QJsonValue("ok"), QJsonValue(1)}) {
        // A QJsonDocument can hold only an array or an object at the top, so the value is wrapped
        // in an array to print it, for example as ["ok"].
        SCOPED_TRACE(QJsonDocument(QJsonArray {body}).toJson(QJsonDocument::Compact).toStdString());
        const auto failure = unreadable(body);
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->kind(), core::HttpFailureKind::Other);
        ASSERT_TRUE(failure->response()) << "the failure carries the answer";
        EXPECT_EQ(failure->response()->status, 200);
    }

    // The route is given as a pattern, so it matches the random id used below. The value "soon"
    // would not parse as a date, yet it does no harm because the key is never read.
    server().answerNext("POST", "/api/v1/calls/{callId}/end", 200,
        json(R"({"ok":true,"endedAt":"soon","more":[1,2]})"));
    EXPECT_TRUE(answer(api.endCall(newUuid(), {"hangup"}, alice.auth())).ok)
        << "keys the record does not know change nothing";

    // The body has the shape of an ordinary refusal with "ok" false, but the 401 status decides:
    // it surfaces as an HttpFailure, from which the code can still be read.
    server().answerNext(
        "GET", "/api/v1/calls/incoming", 401, json(R"({"ok":false,"code":"deviceRevoked"})"));
    const auto revoked = settle(api.getIncomingCall(alice.auth())).failure<core::HttpFailure>();
    ASSERT_TRUE(revoked);
    EXPECT_EQ(revoked->kind(), core::HttpFailureKind::BadResponse);
    EXPECT_EQ(revoked->responseCode(), "deviceRevoked");
}

TEST_F(CallsApiTest, PathIdentifiersStayInTheirOwnSegment)
{
    const auto alice = signUp("alice");
    const auto api = calls();
    const struct
    {
        std::string id;
        QString rawPath;
    } cases[] = {
        {"a/b", "/api/v1/calls/history/a%2Fb"},
        {"x?before=9", "/api/v1/calls/history/x%3Fbefore%3D9"},
        {"%2F", "/api/v1/calls/history/%252F"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.id);
        // These ids are sent, not refused on the client side, because escaping makes each one a
        // valid segment. The 400 is the server's own verdict on the id.
        const auto r = settle(api.getCallHistory(c.id, 5, alice.auth()));
        const auto failure = r.failure<core::HttpFailure>();
        ASSERT_TRUE(failure) << "the server refuses the malformed id";
        EXPECT_EQ(failure->response()->status, 400);
        const auto entry = lastSeen();
        // The raw path keeps the escapes. In a decoded path an escaped slash could not be told
        // from a real one.
        EXPECT_EQ(entry.value("rawPath").toString(), c.rawPath);
        // For "x?before=9" an unescaped question mark would have brought its own "before" into the
        // query. Only the 5 passed as an argument may appear.
        EXPECT_EQ(entry.value("query").toObject(), (QJsonObject {{"before", "5"}}));
    }
}

} // namespace
