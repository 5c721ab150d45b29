// The records of calls, group calls and the media unit through the registry: every record round
// trips in its member order, every flag record starts false, the build check names what is
// missing, and relay credentials and media tokens stay out of the text form.
#include "api/model/calls.h"
#include "api/model/calls_history.h"
#include "api/model/calls_relays_keys.h"
#include "api/model/group_calls_links.h"
#include "api/model/group_calls_requests.h"
#include "api/model/group_calls_state.h"
#include "api/model/record_hash.h"
#include "api/model/record_text.h"
#include "api/model/sfu.h"
#include "api/serializer_registry.h"
#include "record_io.h"
#include "record_table.h"

#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace api;

namespace {

using namespace api::test;

// The leap day is a valid date here, the counterpart of the 30 February that reading must refuse.
const std::string kT = "2024-02-29T21:00:00.000Z";
// acceptedAt is spelled out as null because an unanswered call is written with that key; leaving
// it out would make the written text differ from this one. The history rows below embed this
// entry.
const std::string kItem = R"({"id":7,"callId":"c1","peerId":"p1","outgoing":false,)"
                          R"("startedAt":"2024-02-29T21:00:00.000Z","acceptedAt":null,)"
                          R"("endedAt":"2024-02-29T21:00:05.000Z","result":"missed","read":false})";
// answer and revision are present although they hold null and 0, since a link is written with
// both. This constant has to stay above kState: strings in one source file are initialized in
// order of definition, and kState copies this one.
const std::string kLink = R"({"linkId":"l","callerId":"a","calleeId":"b","offer":"o",)"
                          R"("answer":null,"revision":0})";
// One flag is true, so the text differs from what a default record would give.
const std::string kGroupErrors
    = R"({"notFound":false,"busy":false,"mutualContactsRequired":false,"conflict":false,)"
      R"("answeredElsewhere":false,"full":true,"updateRequired":false})";
// The first member carries deviceId and mediaNonce and the second has neither, which covers both
// forms in one text. mediaEpoch is INT64_MAX. The link runs from a to b although a is not among
// the members: the records are read for their form, and nothing here checks one list against
// another.
const std::string kState
    = R"({"groupId":"g","hostId":"h","invitation":"inv","members":[{"accountId":"h",)"
      R"("status":"joined","deviceId":"d","mediaNonce":"n"},{"accountId":"b","status":"invited"}],)"
      R"("links":[)"
    + kLink
    + R"(],"revision":2,"inviterId":"h","invitationId":"u",)"
      R"("invitationRevision":1,"updates":[{"updateId":"u2","revision":2,"inviterId":"h",)"
      R"("peerId":"c","offer":null}],"mediaEpoch":9223372036854775807})";
// Holds one key and ready set to true, so neither value can be mistaken for the empty list and
// false that reading gives when they are absent.
const std::string kSession
    = R"({"url":"wss://unit.example/rtc","token":"t","room":"vesk-g","epoch":3,)"
      R"("keys":[{"messageId":"m","senderId":"s","ciphertext":"x"}],"ready":true})";

// Pairs each record type with a JSON text in the order its members are written. Records nested in
// an answer also get a row of their own. In the answers with further members ok comes last,
// although reading accepts it in front, as the reading tests do.
std::vector<RoundTrip> roundTrips()
{
    // Some rows carry extreme or unusual numbers on purpose of range: throughId is INT64_MAX, the
    // epoch of SfuKeysRequest is INT64_MIN, and one link has revision -1.
    return {
        trip<StartCallRequest>(R"({"callId":"c","peerId":"p","offer":"sealed"})"),
        trip<StartCallResponse>(
            R"({"errors":{"mutualContactsRequired":false,"busy":true,"callConflict":false},)"
            R"("ok":false})"),
        trip<StartCallErrors>(
            R"({"mutualContactsRequired":true,"busy":false,"callConflict":true})"),
        trip<IncomingCall>(R"({"callId":"c","peerId":"p","offer":"o","createdAt":")" + kT + "\"}"),
        trip<IncomingCallResponse>(R"({"call":{"callId":"c","peerId":"p","offer":"o",)"
                                   R"("createdAt":")"
            + kT + R"("},"ok":true})"),
        trip<AcceptCallRequest>(R"({"answer":"a"})"),
        trip<AcceptCallResponse>(
            R"({"errors":{"notFound":false,"answeredElsewhere":true},"ok":false})"),
        trip<AcceptCallErrors>(R"({"notFound":true,"answeredElsewhere":false})"),
        trip<EndCallRequest>(R"({"reason":"hangup"})"),
        trip<EndCallResponse>(R"({"ok":true})"),
        trip<SendCallFrameRequest>(R"({"data":"frame"})"),
        trip<CallFrameResponse>(R"({"errors":{"notFound":true},"ok":false})"),
        trip<CallFrameErrors>(R"({"notFound":false})"),
        trip<IceServersRequest>(R"({"peerId":"p"})"),
        trip<IceServersResponse>(
            R"({"iceServers":[{"urls":["turn:127.0.0.1:3478?transport=udp","stun:s"],)"
            R"("username":"1700000000:u","credential":"c2Vj"}],"ok":true})"),
        trip<IceServersErrors>(R"({"mutualContactsRequired":false,"busy":false,"notFound":true})"),
        trip<IceServer>(R"({"urls":[],"username":"u","credential":"c"})"),
        trip<PublishCallKeyRequest>(R"({"certificate":"cert"})"),
        trip<CallKeyResponse>(
            R"({"certificate":"cert","errors":{"invalidKey":false,)"
            R"("mutualContactsRequired":false,"keyUnavailable":true},"ok":false})"),
        trip<CallKeyErrors>(
            R"({"invalidKey":true,"mutualContactsRequired":false,"keyUnavailable":false})"),
        trip<CallHistoryItem>(kItem),
        trip<CallHistoryResponse>(
            R"({"calls":[)" + kItem + R"(],"nextCursor":7,"hasMore":true,"ok":true})"),
        trip<CallHistorySummary>(
            R"({"peerId":"p1","unreadCount":1,"latestUnreadId":7,"lastCall":)" + kItem + "}"),
        trip<CallHistoryMetadataResponse>(
            R"({"chats":[{"peerId":"p1","unreadCount":0,"latestUnreadId":0,"lastCall":)" + kItem
            + R"(}],"ok":true})"),
        trip<ReadCallHistoryRequest>(R"({"throughId":9223372036854775807})"),
        trip<ReadCallHistoryResponse>(R"({"ok":false})"),
        trip<CreateGroupCallRequest>(
            R"({"groupId":"g","invitations":[{"accountId":"a","offer":"o"}]})"),
        trip<InviteGroupCallRequest>(
            R"({"updateId":"u","expectedRevision":0,"peerId":"p","envelopes":[]})"),
        trip<GroupCallInvitation>(R"({"accountId":"a","offer":"o"})"),
        trip<GroupCallResponse>(R"({"call":)" + kState + R"(,"ok":true})"),
        trip<GroupCallState>(kState),
        trip<GroupCallMember>(R"({"accountId":"a","status":"left"})"),
        trip<GroupCallRosterUpdate>(
            R"({"updateId":"u","revision":1,"inviterId":"i","peerId":"p","offer":"o"})"),
        trip<GroupCallErrors>(kGroupErrors),
        trip<GroupCallLink>(
            R"({"linkId":"l","callerId":"a","calleeId":"b","offer":"o","answer":"x","revision":-1})"),
        trip<OfferGroupCallLinkRequest>(R"({"linkId":"l","peerId":"p","offer":"o","revision":4})"),
        trip<AnswerGroupCallLinkRequest>(R"({"answer":"x"})"),
        trip<SfuCapabilitiesRequest>(R"({"supported":false,"peers":["a","b"]})"),
        trip<SfuCapabilitiesResponse>(R"({"available":true,"compatiblePeers":["a"],"ok":true})"),
        trip<SfuPersonalRequest>(R"({"video":true})"),
        trip<SfuPrepareRequest>(R"({"nonce":"n"})"),
        trip<SfuKeysRequest>(R"({"epoch":-9223372036854775808,"envelopes":[{"messageId":"m",)"
                             R"("peerId":"p","ciphertext":"x"}]})"),
        trip<SfuKeyEnvelope>(R"({"messageId":"m","peerId":"p","ciphertext":"x"})"),
        trip<SfuReadyRequest>(R"({"epoch":1})"),
        trip<SfuSessionResponse>(
            R"({"session":)" + kSession + R"(,"conflict":false,"unavailable":false,"ok":true})"),
        trip<SfuSession>(kSession),
        trip<SfuIncomingKey>(R"({"messageId":"m","senderId":"s","ciphertext":"x"})"),
    };
}

TEST(CallRecords, EveryRecordRoundTripsInMemberOrder)
{
    const auto trips = roundTrips();
    // Guards against a row lost by accident: 13 + 7 + 6 + 3 + 5 + 3 + 10 = 47. Adding a record
    // means adding its row, raising this number and correcting the breakdown together. A wrong
    // count does not stop the test, so the round trips are still checked.
    EXPECT_EQ(trips.size(), 47u) << "13 calls, 7 relays and keys, 6 history, 3 group requests, "
                                    "5 group states, 3 links, 10 media unit";
    checkRoundTrips(trips);
}

TEST(CallRecords, FlagsDefaultToFalseAndAreWrittenWhole)
{
    // The flag names stand in the same order as in the round-trip texts above. A flag added to one
    // of these records has to be added here as well as there.
    const std::vector<FlagRecord> records = {
        flagRecord<StartCallErrors>({"mutualContactsRequired", "busy", "callConflict"}),
        flagRecord<AcceptCallErrors>({"notFound", "answeredElsewhere"}),
        flagRecord<CallFrameErrors>({"notFound"}),
        flagRecord<IceServersErrors>({"mutualContactsRequired", "busy", "notFound"}),
        flagRecord<CallKeyErrors>({"invalidKey", "mutualContactsRequired", "keyUnavailable"}),
        flagRecord<GroupCallErrors>({"notFound", "busy", "mutualContactsRequired", "conflict",
            "answeredElsewhere", "full", "updateRequired"}),
    };
    checkFlagRecords(records);
    // The flag records nested in answers start false too, also when built by hand.
    EXPECT_EQ(write(make<StartCallResponse>([](StartCallResponseBuilder &b) {
        // ok is set by hand even though it is false, while the flags of errors are left alone to
        // show their defaults.
        b.set(&StartCallResponse::ok, false);
        // Calling nested without setting anything on the result is enough to make errors present,
        // so the key is written with its three flags false.
        b.nested(&StartCallResponse::errors);
    })),
        R"({"errors":{"mutualContactsRequired":false,"busy":false,"callConflict":false},"ok":false})");
    // conflict and unavailable belong to the answer itself and not to a nested errors record, so
    // they are written without being set.
    EXPECT_EQ(write(make<SfuSessionResponse>(
                  [](SfuSessionResponseBuilder &b) { b.set(&SfuSessionResponse::ok, true); })),
        R"({"conflict":false,"unavailable":false,"ok":true})")
        << "no session: the key is left out, the flags are not";
}

// The failure text of building, or "(built)".
template <class R, class Fn> std::string buildFailure(Fn fn)
{
    // Only BuildFailure is turned into text. Another exception leaves this function and ends the
    // calling test while its table is still being filled.
    try {
        // The built record is dropped; the call matters only for whether it throws and with what
        // text.
        make<R>(fn);
    } catch (const BuildFailure &e) {
        // The std::string return type copies the text before the exception object, which owns the
        // characters, is destroyed.
        return e.what();
    }
    // This text contains no quoted name, so a build that wrongly succeeds fails the search for the
    // first expected name below.
    return "(built)";
}

TEST(CallRecords, BuildingWithoutARequiredMemberNamesTheRecordAndTheMember)
{
    // The builds run while this table is initialized, so the loop afterwards only inspects
    // finished texts. Where a record has several required members, the ones set in the row leave
    // the expected one to be named.
    const struct
    {
        std::string failure;
        std::vector<std::string> named; // outermost first
    } cases[] = {
        {buildFailure<EndCallRequest>([](auto &) {}), {"EndCallRequest", "reason"}},
        {buildFailure<StartCallRequest>([](auto &b) {
             // callId and peerId are given, which leaves offer as the member the failure has to
             // name.
             b.set(&StartCallRequest::callId, std::string("c"))
                 .set(&StartCallRequest::peerId, std::string("p"));
         }),
            {"StartCallRequest", "offer"}},
        {buildFailure<PublishCallKeyRequest>([](auto &) {}),
            {"PublishCallKeyRequest", "certificate"}},
        {buildFailure<IceServer>([](auto &b) { b.set(&IceServer::credential, std::string("c")); }),
            {"IceServer", "username"}},
        {buildFailure<ReadCallHistoryRequest>([](auto &) {}),
            {"ReadCallHistoryRequest", "throughId"}},
        {buildFailure<InviteGroupCallRequest>([](auto &b) {
             // expectedRevision is a number, yet leaving it unset is a failure and does not count
             // as 0. The check after the loop shows that an explicit 0 is accepted.
             b.set(&InviteGroupCallRequest::updateId, std::string("u"))
                 .set(&InviteGroupCallRequest::peerId, std::string("p"));
         }),
            {"InviteGroupCallRequest", "expectedRevision"}},
        {buildFailure<CreateGroupCallRequest>([](auto &b) {
             b.set(&CreateGroupCallRequest::groupId, std::string("g"));
             // The invitation is built by its own make, which throws inside this callback before
             // push_back receives a value. The expected names therefore start at
             // GroupCallInvitation and do not include the outer request.
             b.list(&CreateGroupCallRequest::invitations)
                 .push_back(make<GroupCallInvitation>(
                     [](auto &i) { i.set(&GroupCallInvitation::accountId, std::string("a")); }));
         }),
            {"GroupCallInvitation", "offer"}},
        {buildFailure<SfuKeysRequest>([](auto &) {}), {"SfuKeysRequest", "epoch"}},
        {buildFailure<SfuKeyEnvelope>([](auto &b) {
             b.set(&SfuKeyEnvelope::messageId, std::string("m"))
                 .set(&SfuKeyEnvelope::peerId, std::string("p"));
         }),
            {"SfuKeyEnvelope", "ciphertext"}},
        {buildFailure<AnswerGroupCallLinkRequest>([](auto &) {}),
            {"AnswerGroupCallLinkRequest", "answer"}},
        {buildFailure<GroupCallResponse>([](auto &b) {
             // The outer record is complete apart from its call, so the failure comes from the
             // nested state, and its text must lead from the outer record through the member to
             // the inner one.
             b.set(&GroupCallResponse::ok, true);
             // nested hands back the builder of the inner state, so the chained set fills groupId
             // there and leaves hostId missing.
             b.nested(&GroupCallResponse::call).set(&GroupCallState::groupId, std::string("g"));
         }),
            {"GroupCallResponse", "call", "GroupCallState", "hostId"}},
        {buildFailure<CallHistorySummary>([](auto &b) {
             // lastCall is never touched, yet the failure must reach into it and name
             // CallHistoryItem, because a summary cannot do without its last call. Which member of
             // the entry is missing is left open.
             b.set(&CallHistorySummary::peerId, std::string("p"))
                 .set(&CallHistorySummary::unreadCount, std::int64_t {0})
                 .set(&CallHistorySummary::latestUnreadId, std::int64_t {0});
         }),
            {"CallHistorySummary", "lastCall", "CallHistoryItem"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.failure);
        // Each search starts where the previous name was found, so the names must appear in the
        // listed order, outermost first, and not merely somewhere in the text.
        std::size_t at = 0;
        for (const auto &name : c.named) {
            // The quotes are part of the search, so a name matches only as a whole: IceServer
            // would otherwise also be found inside IceServersResponse.
            const auto found = c.failure.find('"' + name + '"', at);
            // ASSERT leaves the whole test at the first missing name, so later rows and the two
            // checks after the loop do not run then. Going on would also start the next search
            // from npos.
            ASSERT_NE(found, std::string::npos) << name;
            at = found;
        }
    }
    // With the required members given, zeros and empty lists are values like any other.
    EXPECT_EQ(write(make<InviteGroupCallRequest>([](auto &b) {
        // envelopes is not set and still appears as an empty list, whereas the revision has to be
        // given even when it is 0.
        b.set(&InviteGroupCallRequest::updateId, std::string("u"))
            .set(&InviteGroupCallRequest::expectedRevision, std::int64_t {0})
            .set(&InviteGroupCallRequest::peerId, std::string("p"));
    })),
        R"({"updateId":"u","expectedRevision":0,"peerId":"p","envelopes":[]})");
    EXPECT_EQ(write(make<SfuKeysRequest>(
                  [](auto &b) { b.set(&SfuKeysRequest::epoch, std::int64_t {0}); })),
        R"({"epoch":0,"envelopes":[]})");
}

TEST(CallRecords, TheTextFormHidesRelayCredentialsAndMediaTokens)
{
    // toText is a separate form from write: the round trips above need the credential in the JSON,
    // while this text must not contain it.
    const auto ice = toText(read<IceServersResponse>(
        R"({"iceServers":[{"urls":["turn:h"],"username":"1:u","credential":"relay-password"}],)"
        R"("ok":true})"));
    EXPECT_EQ(ice.find("relay-password"), std::string::npos) << ice;
    // Finding the username shows that the server entry did reach the text, so the check before it
    // cannot pass merely because the text is empty.
    EXPECT_NE(ice.find("1:u"), std::string::npos) << ice;
    // The token is left out in the same way, with the room name as the visible part that proves
    // the session was printed.
    const auto session = toText(read<SfuSession>(
        R"({"url":"wss://u","token":"unit-access-token","room":"vesk-g","epoch":1})"));
    EXPECT_EQ(session.find("unit-access-token"), std::string::npos) << session;
    EXPECT_NE(session.find("vesk-g"), std::string::npos) << session;
}

} // namespace
