// SfuCallsApi against the stand-in server: what each media-unit operation sends, the server's
// "not available" in each answer's own form, and a session ticket read from a scripted answer.
#include "api/operations/calls_api.h"
#include "api/operations/sfu_calls_api.h"
#include "calls_fixture.h"

using namespace api;
using namespace api::test;

namespace {

// Adds only a factory to the CallsTest fixture: each sfu() call builds a fresh SfuCallsApi over
// the fixture's client and the standard serializers. The tests make a CallsApi the same way when a
// call has to exist first.
class SfuCallsApiTest : public CallsTest
{
protected:
    SfuCallsApi sfu() const { return SfuCallsApi(client(), standardSerializers()); }
};

// Each case pairs two lambdas: the first calls the operation and checks the answer it reads, the
// second builds the request that the server is expected to have seen. Both run inside this test
// body, so they can capture the ids and people by reference.
TEST_F(SfuCallsApiTest, EveryOperationSendsItsRequestAndReadsItsAnswer)
{
    const auto people = circle({"alice", "bob"});
    const auto &alice = people[0];
    const auto &bob = people[1];
    const auto api = sfu();
    const auto groupId = newUuid();
    const auto nonce = newUuid();
    const auto messageId = newUuid();
    const auto callId = newUuid();
    CallsApi calls(client(), standardSerializers());
    // Alice starts the call and bob accepts it before any case runs, because the upgrade case
    // needs callId to name a connected call. Without these two steps its refusal would say nothing
    // about the missing room.
    ASSERT_TRUE(answer(calls.startCall({callId, bob.id, "o"}, alice.auth())).ok);
    ASSERT_TRUE(answer(calls.acceptCall(callId, {"a"}, bob.auth())).ok);
    // Builds the paths that carry the group id, so "/keys" becomes
    // "/api/v1/calls/sfu/<groupId>/keys". The capabilities and personal-call paths have another
    // shape and are written out in their cases.
    const auto at
        = [&](const std::string &suffix) { return str("/api/v1/calls/sfu/" + groupId + suffix); };
    // The refusal shared by the prepare, keys and ready cases: no session, with unavailable set
    // and conflict clear, so that a caller can tell the two reasons apart.
    const auto unavailable = [](const SfuSessionResponse &r) {
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.session, std::nullopt);
        EXPECT_EQ(r.unavailable, true);
        EXPECT_EQ(r.conflict, false);
    };

    const std::vector<OperationCase> cases = {
        {"checkSfuCapabilities with no peers writes an empty list",
            [&] {
                // Only supported is set on the builder. The expected body still has "peers" as an
                // empty array, so leaving the list unset must not drop the key.
                const auto r = answer(api.checkSfuCapabilities(
                    make<SfuCapabilitiesRequest>([](SfuCapabilitiesRequestBuilder &b) {
                        b.set(&SfuCapabilitiesRequest::supported, true);
                    }),
                    alice.auth()));
                EXPECT_TRUE(r.ok);
                EXPECT_FALSE(r.available);
                EXPECT_TRUE(r.compatiblePeers.empty());
            },
            [&] {
                return Seen {"POST", "/api/v1/calls/sfu/capabilities", {},
                    QJsonObject {{"supported", true}, {"peers", QJsonArray {}}}, alice.secret};
            }},
        {"checkSfuCapabilities for a peer",
            [&] {
                // A false supported is expected in the body as an explicit false, not left out as
                // a default.
                EXPECT_FALSE(
                    answer(api.checkSfuCapabilities({false, {bob.id}}, alice.auth())).available);
            },
            [&] {
                return Seen {"POST", "/api/v1/calls/sfu/capabilities", {},
                    QJsonObject {{"supported", false}, {"peers", QJsonArray {str(bob.id)}}},
                    alice.secret};
            }},
        {"upgradePersonalCallToSfu: a connected call, but no room",
            [&] {
                const auto r = answer(api.upgradePersonalCallToSfu(callId, {true}, alice.auth()));
                EXPECT_FALSE(r.ok);
                EXPECT_EQ(r.call, std::nullopt);
                // The refusal raises none of the error flags; it shows in ok and in the absent
                // call.
                EXPECT_EQ(trueFlags(r.errors), std::vector<std::string> {});
            },
            [&] {
                return Seen {"POST", str("/api/v1/calls/sfu/personal/" + callId), {},
                    QJsonObject {{"video", true}}, alice.secret};
            }},
        {"prepareSfuSession",
            [&] { unavailable(answer(api.prepareSfuSession(groupId, {nonce}, alice.auth()))); },
            [&] {
                return Seen {
                    "POST", at("/prepare"), {}, QJsonObject {{"nonce", str(nonce)}}, alice.secret};
            }},
        {"sendSfuKeys",
            [&] {
                // The envelope is filled by position: message id, peer id, ciphertext. The
                // expected body below ties each position to its key, so swapping the two ids would
                // show up there.
                unavailable(answer(api.sendSfuKeys(
                    groupId, {7, {{messageId, bob.id, "sealed-key"}}}, alice.auth())));
            },
            [&] {
                return Seen {"POST", at("/keys"), {},
                    QJsonObject {{"epoch", 7},
                        {"envelopes",
                            QJsonArray {QJsonObject {{"messageId", str(messageId)},
                                {"peerId", str(bob.id)}, {"ciphertext", "sealed-key"}}}}},
                    alice.secret};
            }},
        {"confirmSfuReady",
            [&] { unavailable(answer(api.confirmSfuReady(groupId, {7}, alice.auth()))); },
            [&] {
                return Seen {"POST", at("/ready"), {}, QJsonObject {{"epoch", 7}}, alice.secret};
            }},
    };
    run(cases);
}

// The answers in the test above hold no session, so reading one needs a scripted answer. Both
// scripts use status 200, which leaves the body alone to decide between success and failure.
TEST_F(SfuCallsApiTest, ASessionTicketReadsWithItsKeysAndDefaults)
{
    const auto alice = signUp("alice");
    const auto api = sfu();
    const auto groupId = newUuid();
    // The script is set before the request it answers and names the route by its template, so the
    // random groupId needs no place in it. The body leaves out ready and conflict on purpose: both
    // are expected to read as false.
    server().answerNext("POST", "/api/v1/calls/sfu/{groupId}/keys", 200,
        json(R"({"ok":true,"session":{"url":"ws://127.0.0.1:9/unit","token":"tok",)"
             R"("room":"vesk-g","epoch":4,"keys":[{"messageId":"m1","senderId":"s1",)"
             R"("ciphertext":"c1"},{"messageId":"m2","senderId":"s2","ciphertext":"c2"}]}})"));
    const auto r = answer(api.sendSfuKeys(groupId, {4, {}}, alice.auth()));
    ASSERT_TRUE(r.session);
    EXPECT_EQ(r.session->url, "ws://127.0.0.1:9/unit");
    EXPECT_EQ(r.session->epoch, 4);
    EXPECT_EQ(r.session->ready, false) << "an absent ready reads false";
    // The size is asserted, not merely expected, because keys[1] is read next. Checking the second
    // entry shows that the list is read past its first element and in order.
    ASSERT_EQ(r.session->keys.size(), 2u);
    EXPECT_EQ(r.session->keys[1].senderId, "s2");
    EXPECT_EQ(r.conflict, false);

    server().answerNext("POST", "/api/v1/calls/sfu/{groupId}/keys", 200,
        json(R"({"ok":true,"session":{"url":"wss://u","room":"vesk-g","epoch":4}})"));
    // Uses settle in place of answer because the failure itself is examined here, not the record.
    const auto noToken = settle(api.sendSfuKeys(groupId, {4, {}}, alice.auth()));
    const auto failure = noToken.failure<core::HttpFailure>();
    ASSERT_TRUE(failure) << "a session without its token spoils the whole answer";
    // The status was 200, so the kind is Other; a refusal by status, such as 403, gives
    // BadResponse instead.
    EXPECT_EQ(failure->kind(), core::HttpFailureKind::Other);
}

} // namespace
