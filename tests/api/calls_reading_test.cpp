// Reading call answers by their rules: answers that must fail as a whole (a required member
// missing or null, a wrong JSON type, an integer past 64 bits, a bad element in a list), and
// answers that read leniently (absent lists and flags, nulls, unknown keys, time-zone offsets).
#include "api/model/calls.h"
#include "api/model/calls_history.h"
#include "api/model/calls_relays_keys.h"
#include "api/model/group_calls_state.h"
#include "api/model/sfu.h"
#include "api/serializer_registry.h"
#include "core/time/utc_time.h"
#include "record_io.h"

#include <functional>
#include <gtest/gtest.h>
#include <string>

using namespace api;

namespace {

using api::test::read;
using api::test::write;

// Defers the parse instead of running it, so that the case table can be filled with texts that
// must fail. The exception comes up only when the loop calls the closure inside EXPECT_THROW. R is
// fixed here, which lets rows for different records share one std::function<void()> type.
template <class R> std::function<void()> reading(std::string text)
{
    // The text is captured by value because the parameter is gone by the time the closure runs.
    // The record itself is dropped, since only the throw matters.
    return [text] { read<R>(text); };
}

// The required members of a history entry except id, which item() puts in front. acceptedAt is
// absent, so a caller can add it or check how its absence reads. The adjacent literals join into
// one string, so the first two must keep their closing commas.
constexpr auto kItemBody = R"("callId":"c","peerId":"p","outgoing":true,)"
                           R"("startedAt":"2024-01-01T00:00:00Z","endedAt":"2024-01-01T00:01:00Z",)"
                           R"("result":"hangup","read":true)";

// The argument is pasted in as raw JSON members. It must not be empty, or the object would open
// with a comma, and it must not end in one. An argument of "id":1.5 gives
// {"id":1.5,"callId":"c",...}. It replaces the default id, so a caller that adds another member
// has to repeat the id, as the acceptedAt check below does.
std::string item(const std::string &more = R"("id":1)")
{
    return "{" + more + "," + kItemBody + "}";
}

TEST(CallReading, AnswersThatBreakARuleAreRefusedWhole)
{
    // The numeric rows sit one step outside the range: 9223372036854775808 is INT64_MAX plus one,
    // and -9223372036854775809 is INT64_MIN minus one. 1e3 equals the whole number 1000 but is
    // refused for its form. 30 February fails even though 2024 is a leap year, because that month
    // ends on the 29th.
    const struct
    {
        const char *why;
        std::function<void()> read;
    } cases[] = {
        {"startCall answer without ok", reading<StartCallResponse>(R"({"errors":{}})")},
        {"ok as the text true", reading<StartCallResponse>(R"({"ok":"true"})")},
        {"an answer that is a JSON text", reading<EndCallResponse>(R"("ok")")},
        {"an answer that is a number", reading<EndCallResponse>("1")},
        {"an incoming call without createdAt",
            reading<IncomingCallResponse>(
                R"({"ok":true,"call":{"callId":"c","peerId":"p","offer":"o"}})")},
        {"createdAt that is no date-time",
            reading<IncomingCall>(
                R"({"callId":"c","peerId":"p","offer":"o","createdAt":"yesterday"})")},
        {"createdAt on 30 February",
            reading<IncomingCall>(
                R"({"callId":"c","peerId":"p","offer":"o","createdAt":"2024-02-30T00:00:00Z"})")},
        {"a flag as a number",
            reading<AcceptCallResponse>(R"({"ok":false,"errors":{"notFound":1}})")},
        {"an ICE server without a credential",
            reading<IceServersResponse>(
                R"({"ok":true,"iceServers":[{"urls":["turn:h"],"username":"u"},)"
                R"({"urls":["turn:h"],"username":"u","credential":"c"}]})")},
        {"a URL list holding a number",
            reading<IceServer>(R"({"urls":["turn:h",3],"username":"u","credential":"c"})")},
        {"a URL list holding null",
            reading<IceServer>(R"({"urls":[null],"username":"u","credential":"c"})")},
        {"a call key answer without ok", reading<CallKeyResponse>(R"({"certificate":"c"})")},
        {"a history page with only ok", reading<CallHistoryResponse>(R"({"ok":true})")},
        {"an entry id past 64 bits", reading<CallHistoryItem>(item(R"("id":9223372036854775808)"))},
        {"an entry id with a fraction", reading<CallHistoryItem>(item(R"("id":1.5)"))},
        {"an entry id in exponent form", reading<CallHistoryItem>(item(R"("id":1e3)"))},
        {"an entry id as text", reading<CallHistoryItem>(item(R"("id":"1")"))},
        {"an entry without endedAt",
            reading<CallHistoryItem>(
                R"({"id":1,"callId":"c","peerId":"p","outgoing":true,)"
                R"("startedAt":"2024-01-01T00:00:00Z","result":"r","read":true})")},
        {"a summary without lastCall",
            reading<CallHistorySummary>(R"({"peerId":"p","unreadCount":0,"latestUnreadId":0})")},
        {"one bad summary spoils the metadata",
            reading<CallHistoryMetadataResponse>(
                R"({"ok":true,"chats":[{"peerId":"p","unreadCount":0,"latestUnreadId":0,)"
                R"("lastCall":{"id":1}}]})")},
        {"a group answer with ok null", reading<GroupCallResponse>(R"({"ok":null})")},
        {"a state without hostId",
            reading<GroupCallResponse>(R"({"ok":true,"call":{"groupId":"g"}})")},
        {"a member without status",
            reading<GroupCallState>(
                R"({"groupId":"g","hostId":"h","members":[{"accountId":"a"}]})")},
        {"a roster update without revision",
            reading<GroupCallState>(R"({"groupId":"g","hostId":"h","updates":[{"updateId":"u",)"
                                    R"("inviterId":"i","peerId":"p"}]})")},
        {"a link without its offer",
            reading<GroupCallState>(R"({"groupId":"g","hostId":"h","links":[{"linkId":"l",)"
                                    R"("callerId":"a","calleeId":"b"}]})")},
        {"a media epoch with a fraction",
            reading<GroupCallState>(R"({"groupId":"g","hostId":"h","mediaEpoch":2.5})")},
        {"a revision past 64 bits",
            reading<GroupCallState>(
                R"({"groupId":"g","hostId":"h","revision":-9223372036854775809})")},
        {"a session without token",
            reading<SfuSessionResponse>(
                R"({"ok":true,"session":{"url":"wss://u","room":"r","epoch":1}})")},
        {"a session key without its ciphertext",
            reading<SfuSession>(R"({"url":"wss://u","token":"t","room":"r","epoch":1,)"
                                R"("keys":[{"messageId":"m","senderId":"s"}]})")},
        {"a capability answer without available",
            reading<SfuCapabilitiesResponse>(R"({"compatiblePeers":[],"ok":true})")},
        {"keys that are an object, not a list",
            reading<SfuSession>(R"({"url":"wss://u","token":"t","room":"r","epoch":1,"keys":{}})")},
    };
    // EXPECT_THROW does not end the test, so a row that reads without throwing is reported under
    // its why text and the remaining rows still run.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        // Another exception type counts as a failure too. Callers can therefore rely on one error
        // type for missing members, wrong types and bad values alike.
        EXPECT_THROW(c.read(), core::FormatError);
    }
}

TEST(CallReading, AbsentListsNullsAndUnknownKeysReadLeniently)
{
    // With ok alone, errors stays nullopt; it does not become a record of false flags.
    const auto started = read<StartCallResponse>(R"({"ok":true})");
    EXPECT_TRUE(started.ok);
    EXPECT_EQ(started.errors, std::nullopt);
    // EndCallResponse has no endedAt member, so the value x is skipped and not judged as a
    // date-time.
    EXPECT_EQ(read<EndCallResponse>(R"({"ok":true,"endedAt":"x","extra":{"a":[1]}})").ok, true);

    // A null and an absent key must both give an empty optional, and both are written back with an
    // explicit null. Writing therefore does not reproduce the second text: {"ok":true} comes back
    // as {"call":null,"ok":true}.
    for (const auto *text : {R"({"ok":true,"call":null})", R"({"ok":true})"}) {
        const auto none = read<IncomingCallResponse>(text);
        EXPECT_EQ(none.call, std::nullopt) << text;
        EXPECT_EQ(write(none), R"({"call":null,"ok":true})");
    }

    // The same instant written with an offset reads equal.
    const auto utc = read<IncomingCall>(
        R"({"callId":"c","peerId":"p","offer":"o","createdAt":"2024-03-01T01:30:00Z"})");
    // 04:30 at three hours ahead of UTC is 01:30 UTC, so equality has to compare instants and not
    // the texts they came from.
    const auto offset = read<IncomingCall>(
        R"({"callId":"c","peerId":"p","offer":"o","createdAt":"2024-03-01T04:30:00+03:00"})");
    EXPECT_EQ(utc, offset);

    // The server list and errors may be missing whatever ok says, so code handling a refusal has
    // to test errors before using it.
    for (const bool ok : {true, false}) {
        const auto onlyOk = read<IceServersResponse>(ok ? R"({"ok":true})" : R"({"ok":false})");
        EXPECT_TRUE(onlyOk.iceServers.empty());
        EXPECT_EQ(onlyOk.errors, std::nullopt);
    }
    EXPECT_EQ(read<IceServersResponse>(R"({"ok":false,"errors":null})").errors, std::nullopt);
    EXPECT_TRUE(read<IceServer>(R"({"username":"u","credential":"c","priority":1})").urls.empty());
    // An unset peerId is left out of the text, unlike the call member above, which is written as
    // null.
    EXPECT_EQ(write(IceServersRequest {}), "{}");
    EXPECT_EQ(read<CallKeyResponse>(R"({"certificate":null,"ok":true})").certificate, std::nullopt);

    const auto entry = read<CallHistoryItem>(item());
    EXPECT_EQ(entry.acceptedAt, std::nullopt);
    // The comma is part of the searched text, so a match also shows that another member follows
    // acceptedAt.
    EXPECT_NE(write(entry).find(R"("acceptedAt":null,)"), std::string::npos)
        << "an unanswered call is written with acceptedAt null";
    EXPECT_EQ(read<CallHistoryItem>(item(R"("id":1,"acceptedAt":"2024-01-01T00:00:10+00:00")"))
                  .acceptedAt,
        core::UtcTime::parse("2024-01-01T00:00:10Z"));
    EXPECT_TRUE(read<CallHistoryMetadataResponse>(R"({"ok":true})").chats.empty());
    // nextCursor and hasMore are given because a page with only ok is refused above; here just the
    // calls list is missing.
    const auto lastPage
        = read<CallHistoryResponse>(R"({"ok":true,"nextCursor":0,"hasMore":false})");
    EXPECT_TRUE(lastPage.calls.empty());

    // Only groupId and hostId carry values. A null is treated like an absent key: the list becomes
    // empty, the revision 0 and the inviter nullopt.
    const auto bare = read<GroupCallState>(
        R"({"groupId":"g","hostId":"h","members":null,"revision":null,"inviterId":null})");
    EXPECT_TRUE(bare.members.empty());
    EXPECT_TRUE(bare.links.empty());
    EXPECT_EQ(bare.revision, 0);
    EXPECT_EQ(bare.invitationRevision, 0);
    EXPECT_EQ(bare.mediaEpoch, 0);
    EXPECT_EQ(bare.invitation, std::nullopt);
    EXPECT_EQ(bare.inviterId, std::nullopt);
    EXPECT_EQ(bare.updates, std::nullopt);
    // For members and links absence turns into an empty list, but updates keeps the two apart, so
    // code using it must test the optional first.
    EXPECT_NE(bare, read<GroupCallState>(R"({"groupId":"g","hostId":"h","updates":[]})"))
        << "no list and an empty list differ";
    // Unset members are written in different ways: invitation as null, members and links as empty
    // lists, the three counters as 0, while inviterId and updates produce no key at all.
    EXPECT_EQ(write(bare),
        R"({"groupId":"g","hostId":"h","invitation":null,"members":[],"links":[],"revision":0,)"
        R"("invitationRevision":0,"mediaEpoch":0})");
    EXPECT_EQ(read<GroupCallState>(R"({"groupId":"g","hostId":"h","members":[{"accountId":"a",)"
                                   R"("status":"dancing"}]})")
                  .members[0]
                  .status,
        "dancing")
        << "a status outside the three reads; the controller judges it";
    EXPECT_EQ(read<GroupCallState>(R"({"groupId":"g","hostId":"h","updates":[{"updateId":"u",)"
                                   R"("revision":1,"inviterId":"i","peerId":"p"}]})")
                  .updates->at(0)
                  .offer,
        std::nullopt);
    // The text has no revision, yet the written link carries revision 0. The null answer stays an
    // explicit null.
    const auto link = read<GroupCallLink>(
        R"({"linkId":"l","callerId":"a","calleeId":"b","offer":"o","answer":null})");
    EXPECT_EQ(write(link),
        R"({"linkId":"l","callerId":"a","calleeId":"b","offer":"o","answer":null,"revision":0})");
    const auto refused = read<GroupCallResponse>(R"({"ok":false})");
    EXPECT_EQ(refused.call, std::nullopt);
    EXPECT_EQ(refused.errors, std::nullopt);

    // A null ready reads as false and missing keys as an empty list, whereas keys given as an
    // object are refused in the test above.
    const auto session
        = read<SfuSession>(R"({"url":"wss://u","token":"t","room":"r","epoch":1,"ready":null})");
    EXPECT_EQ(session.ready, false);
    EXPECT_TRUE(session.keys.empty());
    const auto onlyOk = read<SfuSessionResponse>(R"({"ok":true})");
    EXPECT_EQ(onlyOk.session, std::nullopt);
    EXPECT_EQ(onlyOk.conflict, false);
    EXPECT_EQ(onlyOk.unavailable, false);
    EXPECT_TRUE(
        read<SfuCapabilitiesResponse>(R"({"available":false,"ok":true})").compatiblePeers.empty());
    EXPECT_EQ(write(SfuCapabilitiesRequest {true, {}}), R"({"supported":true,"peers":[]})");
}

TEST(CallReading, IntegersKeepTheirWholeSixtyFourBitRange)
{
    // A double holds every whole number exactly only up to 2^53, so a reader going through one
    // would turn 9223372036854775807 into 9223372036854775808. INT64_MAX exposes that; INT64_MIN
    // is a negated power of two and would survive it.
    const std::int64_t edges[] = {0, 1, -1, INT64_MAX, INT64_MIN};
    for (const auto value : edges) {
        SCOPED_TRACE(value);
        // The same digits serve as input and as expected output, so sign and digits must survive
        // in both directions.
        const auto text = std::to_string(value);
        EXPECT_EQ(read<SfuReadyRequest>(R"({"epoch":)" + text + "}").epoch, value);
        EXPECT_EQ(write(SfuReadyRequest {value}), R"({"epoch":)" + text + "}");
        EXPECT_EQ(read<ReadCallHistoryRequest>(R"({"throughId":)" + text + "}").throughId, value);
        EXPECT_EQ(
            read<CallHistoryResponse>(R"({"ok":true,"hasMore":false,"nextCursor":)" + text + "}")
                .nextCursor,
            value);
    }
}

} // namespace
