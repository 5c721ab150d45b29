// The chat records through the registry: every record round trips in member order, the flag
// records start false, lists and nullable members read and write as the server sends them, and
// building names what is missing.
#include "api/model/chats_key_bundle.h"
#include "api/model/chats_keys.h"
#include "api/model/chats_list.h"
#include "api/model/chats_messages.h"
#include "api/model/chats_verification.h"
#include "api/model/record_hash.h"
#include "api/model/record_text.h"
#include "api/serializer_registry.h"
#include "record_io.h"
#include "record_table.h"

#include <gtest/gtest.h>

using namespace api;
using namespace api::test;

namespace {

// These samples are templates: sub() fills in $ID and $T before the text is read. Keys stand in
// member order because a round trip must write them back in that order, and shared samples let the
// same record be tested alone and nested in its answers.
const std::string kMessage
    = R"({"messageId":"$ID","senderId":"$ID","sequence":7,"messageType":3,"ciphertext":"AQID",)"
      R"("createdAt":"$T","deleted":false,"purged":false,"photoId":"$ID"})";
// One peer time is set and the other is null, so a single round trip covers both states. The null
// must be written back as null and not dropped, unlike the photo id of a message.
const std::string kSummary
    = R"({"peerId":"$ID","lastSequence":9,"consentId":"$ID","lastIncomingSequence":8,)"
      R"("readSequence":5,"unreadCount":3,"peerDeliveredSequence":9,"peerReadSequence":4,)"
      R"("peerDeliveredAt":"$T","peerReadAt":null,"peerHidesReads":false})";
// All six texts differ, so two members swapped in reading or writing would show up as a changed
// value.
const std::string kBundle
    = R"({"registrationId":16380,"identityKey":"BQ==","preKey":"BQI=","signedPreKey":"BQM=",)"
      R"("signedPreKeySignature":"AAE=","kyberPreKey":"CAk=","kyberPreKeySignature":"AAI="})";
// Sets all eight members. Only the first four are required, as a rewrite case below shows; the
// others are left out of the output when unset. `keys` is plain text and not a list.
const std::string kFrame
    = R"({"eventId":"e","sessionId":"s","deviceId":"d","type":"commit","key":"k",)"
      R"("commitment":"c","mac":"m","keys":"ks"})";

// One entry per record type: the JSON is read through the registry and must come back the same.
// Records that occur inside others, such as messages, bundles and frames, also have an entry of
// their own, so a failure can be told apart from one in the enclosing answer. Answers without an
// `errors` key must not gain one when written.
std::vector<RoundTrip> roundTrips()
{
    return {
        trip<SendMessageRequest>(
            R"({"messageId":"$ID","messageType":2,"ciphertext":"AQID","consentId":"$ID",)"
            R"("relatedMessageId":"$ID","photoId":"$ID"})"),
        trip<SendMessageResponse>(R"({"message":)" + kMessage + R"(,"ok":true})"),
        trip<SendMessageErrors>(
            R"({"mutualContactsRequired":false,"invalidMessage":false,"keysRequired":true,)"
            R"("messageConflict":false,"consentChanged":false})"),
        trip<EncryptedMessage>(kMessage),
        trip<SyncMessagesResponse>(R"({"page":{"messages":[)" + kMessage
            + R"(],"nextCursor":7,"hasMore":true},"ok":true})"),
        trip<MessagesResponse>(R"({"messages":[],"nextCursor":0,"hasMore":false})"),
        trip<SyncMessagesErrors>(R"({"mutualContactsRequired":false,"invalidCursor":true})"),
        trip<DeleteMessageResponse>(R"({"errors":{"notFound":true},"ok":false})"),
        trip<DeleteMessageErrors>(R"({"notFound":false})"),
        trip<ChatSummary>(kSummary),
        trip<ChatListResponse>(R"({"chats":[)" + kSummary + "," + kSummary + R"(],"ok":true})"),
        trip<ChatKeyBundle>(kBundle),
        trip<GetChatKeysResponse>(R"({"keys":)" + kBundle + R"(,"ok":true})"),
        trip<GetChatKeysErrors>(R"({"mutualContactsRequired":true,"keysRequired":false})"),
        trip<PublishChatKeysRequest>(R"({"consentId":"$ID","keys":)" + kBundle + "}"),
        trip<PublishKeysResponse>(
            R"({"errors":{"contactRequired":false,"invalidKeys":false,"keyConflict":true,)"
            R"("consentChanged":false},"ok":false})"),
        trip<PublishKeysErrors>(
            R"({"contactRequired":true,"invalidKeys":false,"keyConflict":false,"consentChanged":true})"),
        trip<ReadMessagesRequest>(R"({"sequence":12,"share":false})"),
        trip<ReadMessagesResponse>(R"({"ok":true})"),
        trip<ReadMessagesErrors>(R"({"mutualContactsRequired":false,"invalidSequence":true})"),
        trip<TypingResponse>(R"({"errors":{"mutualContactsRequired":true},"ok":false})"),
        trip<TypingErrors>(R"({"mutualContactsRequired":false})"),
        trip<VerificationFrame>(kFrame),
        trip<VerificationEvent>(R"({"senderId":"$ID","frame":)" + kFrame + "}"),
        trip<VerificationErrors>(
            R"({"contactsRequired":false,"invalidFrame":true,"conflict":false,"busy":true})"),
        trip<VerificationResponse>(R"({"events":[{"senderId":"$ID","frame":)" + kFrame
            + R"(}],"errors":{"contactsRequired":false,"invalidFrame":false,"conflict":false,)"
              R"("busy":false},"ok":true})"),
    };
}

TEST(ChatsRecords, EveryRecordRoundTripsInMemberOrder)
{
    const auto trips = roundTrips();
    // The loop over the entries would pass just as well with one missing, so the count is pinned.
    // Adding a record means adding an entry and raising this number.
    EXPECT_EQ(trips.size(), 26u) << "9 message, 13 key/list/read/typing, 4 verification records";
    checkRoundTrips(trips);
}

// The names are listed in the order in which the flags must be written. Callers rely on the false
// default: the server may send an errors object with just some of its flags, or none, and the rest
// must read as not raised.
TEST(ChatsRecords, ErrorFlagsDefaultToFalseAndAreWrittenInMemberOrder)
{
    checkFlagRecords({
        flagRecord<SendMessageErrors>({"mutualContactsRequired", "invalidMessage", "keysRequired",
            "messageConflict", "consentChanged"}),
        flagRecord<SyncMessagesErrors>({"mutualContactsRequired", "invalidCursor"}),
        flagRecord<DeleteMessageErrors>({"notFound"}),
        flagRecord<GetChatKeysErrors>({"mutualContactsRequired", "keysRequired"}),
        flagRecord<PublishKeysErrors>(
            {"contactRequired", "invalidKeys", "keyConflict", "consentChanged"}),
        flagRecord<ReadMessagesErrors>({"mutualContactsRequired", "invalidSequence"}),
        flagRecord<TypingErrors>({"mutualContactsRequired"}),
        flagRecord<VerificationErrors>({"contactsRequired", "invalidFrame", "conflict", "busy"}),
    });
}

TEST(ChatsRecords, AbsentAndNullMembersReadAndWriteAsTheirPresenceSays)
{
    // Each case gives a name, the JSON read and the JSON expected back. Three rules appear.
    // Optional ids, errors and events vanish when unset. The message, the key bundle and the
    // peer's two times are written as null. Chats and messages become an empty list when missing.
    // Events stand apart from those lists: null means none and is omitted, while an empty list
    // stays an empty list. Times are written in UTC with milliseconds, so 10:00 at +02:00 comes
    // back as 08:00:00.000Z.
    const RewriteCase cases[] = {
        rewrite<SendMessageRequest>("a request without related or photo id has four keys",
            R"({"messageId":"m","messageType":2,"ciphertext":"c","consentId":"k"})",
            R"({"messageId":"m","messageType":2,"ciphertext":"c","consentId":"k"})"),
        rewrite<SendMessageRequest>("the photo id follows the four",
            R"({"photoId":"p","consentId":"k","ciphertext":"c","messageType":2,"messageId":"m"})",
            R"({"messageId":"m","messageType":2,"ciphertext":"c","consentId":"k","photoId":"p"})"),
        rewrite<SendMessageResponse>(
            "no message is written as null", R"({"ok":true})", R"({"message":null,"ok":true})"),
        rewrite<SendMessageResponse>("an empty errors object reads all false",
            R"({"ok":false,"errors":{}})",
            R"({"message":null,"errors":{"mutualContactsRequired":false,"invalidMessage":false,)"
            R"("keysRequired":false,"messageConflict":false,"consentChanged":false},"ok":false})"),
        rewrite<SyncMessagesResponse>("a page without messages",
            R"({"ok":true,"page":{"nextCursor":5,"hasMore":false}})",
            R"({"page":{"messages":[],"nextCursor":5,"hasMore":false},"ok":true})"),
        rewrite<EncryptedMessage>("deleted and purged default to false, null too",
            R"({"messageId":"m","senderId":"s","sequence":1,"messageType":2,"ciphertext":"",)"
            R"("createdAt":"2024-01-01T10:00:00+02:00","deleted":null,"extra":1})",
            R"({"messageId":"m","senderId":"s","sequence":1,"messageType":2,"ciphertext":"",)"
            R"("createdAt":"2024-01-01T08:00:00.000Z","deleted":false,"purged":false})"),
        rewrite<ChatListResponse>("no chats", R"({"ok":true})", R"({"chats":[],"ok":true})"),
        rewrite<ChatListResponse>(
            "null chats", R"({"chats":null,"ok":true})", R"({"chats":[],"ok":true})"),
        rewrite<ChatSummary>("both marks absent are written as null",
            R"({"peerId":"p","lastSequence":0,"consentId":"c","lastIncomingSequence":0,)"
            R"("readSequence":0,"unreadCount":0,"peerDeliveredSequence":0,"peerReadSequence":0,)"
            R"("peerReadAt":null,"peerHidesReads":true})",
            R"({"peerId":"p","lastSequence":0,"consentId":"c","lastIncomingSequence":0,)"
            R"("readSequence":0,"unreadCount":0,"peerDeliveredSequence":0,"peerReadSequence":0,)"
            R"("peerDeliveredAt":null,"peerReadAt":null,"peerHidesReads":true})"),
        rewrite<GetChatKeysResponse>("no bundle is written as null",
            R"({"ok":false,"errors":{"keysRequired":null}})",
            R"({"keys":null,"errors":{"mutualContactsRequired":false,"keysRequired":false},)"
            R"("ok":false})"),
        rewrite<VerificationFrame>("a frame with the four required keys",
            R"({"type":"t","deviceId":"d","sessionId":"s","eventId":"e"})",
            R"({"eventId":"e","sessionId":"s","deviceId":"d","type":"t"})"),
        rewrite<VerificationResponse>(
            "no events is none", R"({"events":null,"ok":true})", R"({"ok":true})"),
        rewrite<VerificationResponse>("an empty list stays a list", R"({"events":[],"ok":true})",
            R"({"events":[],"ok":true})"),
        rewrite<VerificationResponse>(
            "null errors are none", R"({"errors":null,"ok":false})", R"({"ok":false})"),
    };
    checkRewrites(cases);
}

// A defect deep inside an answer must fail the whole read, so that callers never get a list or
// page with entries silently missing. This holds for refusals too: an incomplete bundle fails even
// when ok is false.
TEST(ChatsRecords, UnreadableAnswersFailAsAWhole)
{
    // The last text of each case must appear in the failure. It names the innermost record and
    // member at fault, not the answer that was asked for. A sequence sent as the text "1" is not
    // converted to a number. An event without a frame is reported through the frame's first
    // member, eventId, because the nested frame is built from nothing.
    const ReadFailureCase cases[] = {
        readFailure<ChatListResponse>("a summary without peerHidesReads",
            R"({"ok":true,"chats":[{"peerId":"p","lastSequence":0,"consentId":"c",)"
            R"("lastIncomingSequence":0,"readSequence":0,"unreadCount":0,)"
            R"("peerDeliveredSequence":0,"peerReadSequence":0}]})",
            R"("ChatSummary" with null for non-nullable field "peerHidesReads")"),
        readFailure<GetChatKeysResponse>("a bundle without preKey, even when not ok",
            R"({"ok":false,"keys":{"registrationId":1,"identityKey":"a","signedPreKey":"a",)"
            R"("signedPreKeySignature":"a","kyberPreKey":"a","kyberPreKeySignature":"a"}})",
            R"("ChatKeyBundle" with null for non-nullable field "preKey")"),
        readFailure<SyncMessagesResponse>("a page without hasMore",
            R"({"ok":true,"page":{"nextCursor":5}})",
            R"("MessagesResponse" with null for non-nullable field "hasMore")"),
        readFailure<SyncMessagesResponse>("one bad message fails the page",
            R"({"ok":true,"page":{"nextCursor":1,"hasMore":false,"messages":[{"messageId":"m",)"
            R"("senderId":"s","sequence":"1","messageType":2,"ciphertext":"",)"
            R"("createdAt":"2024-01-01T00:00:00Z"}]}})",
            "sequence"),
        readFailure<SendMessageResponse>("no ok", R"({"message":null})",
            R"("SendMessageResponse" with null for non-nullable field "ok")"),
        readFailure<VerificationFrame>("keys as a list",
            R"({"eventId":"e","sessionId":"s","deviceId":"d","type":"t","keys":["a"]})", "keys"),
        readFailure<VerificationEvent>("an event without frame", R"({"senderId":"s"})",
            R"(nested builder for field "frame" threw: Tried to construct class )"
            R"("VerificationFrame" with null for non-nullable field "eventId")"),
        readFailure<VerificationResponse>("an event whose frame lacks eventId",
            R"({"ok":true,"events":[{"senderId":"s","frame":{"sessionId":"s","deviceId":"d",)"
            R"("type":"t"}}]})",
            R"("VerificationFrame" with null for non-nullable field "eventId")"),
        readFailure<VerificationResponse>("no ok", R"({"events":[]})",
            R"("VerificationResponse" with null for non-nullable field "ok")"),
    };
    checkReadFailures(cases);
}

// The same rules met when code, not JSON, fills a record: make() runs the given function on a
// builder and the build throws if a required member was never set. The full text is compared,
// because it is what tells a developer which member was forgotten.
TEST(ChatsRecords, BuildingNamesTheMissingMember)
{
    // A complete bundle for the cases where the nested keys must be valid, so that the error can
    // only concern the outer record.
    const ChatKeyBundle bundle = read<ChatKeyBundle>(sub(kBundle));
    const BuildCase cases[] = {
        {"a message without consent id",
            [] {
                // Three of the four required members are set. The related and photo ids are unset
                // too, but being optional they are not complained about.
                make<SendMessageRequest>([](auto &b) {
                    b.set(&SendMessageRequest::messageId, std::string("m"))
                        .set(&SendMessageRequest::messageType, std::int64_t {2})
                        .set(&SendMessageRequest::ciphertext, std::string("c"));
                });
            },
            R"(Tried to construct class "SendMessageRequest" with null for non-nullable field "consentId".)"},
        {"a message without message id and consent id",
            [] {
                make<SendMessageRequest>([](auto &b) {
                    // Two members are missing here, and the error names messageId only: members
                    // are checked in order and the first gap ends the build.
                    b.set(&SendMessageRequest::messageType, std::int64_t {2})
                        .set(&SendMessageRequest::ciphertext, std::string("c"));
                });
            },
            R"(Tried to construct class "SendMessageRequest" with null for non-nullable field "messageId".)"},
        {"a publish request without consent id",
            [&] {
                // With the nested bundle complete, the missing consent id is what gets reported.
                // In the next case nothing is set at all, and there the bundle's registrationId is
                // reported instead: nested builders are finished before the outer record's own
                // members are checked, although consentId comes before keys.
                make<PublishChatKeysRequest>(
                    [&](auto &b) { b.nested(&PublishChatKeysRequest::keys).replace(bundle); });
            },
            R"(Tried to construct class "PublishChatKeysRequest" with null for non-nullable field "consentId".)"},
        {"a publish request without anything", [] { make<PublishChatKeysRequest>([](auto &) {}); },
            R"(Tried to build class "PublishChatKeysRequest" but nested builder for field "keys" threw: )"
            R"(Tried to construct class "ChatKeyBundle" with null for non-nullable field "registrationId".)"},
        {"a key answer whose bundle lacks preKey",
            [] {
                // `keys` is optional in this answer, but touching its nested builder means a
                // bundle is wanted, and it must then be complete. `ok` is missing as well; the
                // error about the bundle comes first because the nested record is built first.
                make<GetChatKeysResponse>([](auto &b) {
                    b.nested(&GetChatKeysResponse::keys)
                        .set(&ChatKeyBundle::registrationId, std::int64_t {1})
                        .set(&ChatKeyBundle::identityKey, std::string("a"))
                        .set(&ChatKeyBundle::signedPreKey, std::string("a"))
                        .set(&ChatKeyBundle::signedPreKeySignature, std::string("a"))
                        .set(&ChatKeyBundle::kyberPreKey, std::string("a"))
                        .set(&ChatKeyBundle::kyberPreKeySignature, std::string("a"));
                });
            },
            R"(Tried to build class "GetChatKeysResponse" but nested builder for field "keys" threw: )"
            R"(Tried to construct class "ChatKeyBundle" with null for non-nullable field "preKey".)"},
        {"a key answer without ok",
            [&] {
                // The counterpart of the case above: once the bundle is whole, the missing `ok`
                // comes to light.
                make<GetChatKeysResponse>(
                    [&](auto &b) { b.nested(&GetChatKeysResponse::keys).replace(bundle); });
            },
            R"(Tried to construct class "GetChatKeysResponse" with null for non-nullable field "ok".)"},
        {"a read request without share",
            [] {
                // Unlike the error flags, `share` has no default. Whether a read mark is shown to
                // the peer must be stated each time, so leaving it out is an error and not a
                // false.
                make<ReadMessagesRequest>(
                    [](auto &b) { b.set(&ReadMessagesRequest::sequence, std::int64_t {3}); });
            },
            R"(Tried to construct class "ReadMessagesRequest" with null for non-nullable field "share".)"},
    };
    checkBuilds(cases);
}

TEST(ChatsRecords, EqualityFollowsOrderAndEveryMember)
{
    auto list
        = read<ChatListResponse>(sub(R"({"ok":true,"chats":[)" + kSummary + "," + kSummary + "]}"));
    // The two summaries were read from the same text and are equal. One must be changed first, or
    // swapping them would leave the list as it was and prove nothing about order.
    list.chats[1].unreadCount = 1;
    auto reversed = list;
    std::swap(reversed.chats[0], reversed.chats[1]);
    EXPECT_FALSE(list == reversed);
    auto bundle = read<ChatKeyBundle>(sub(kBundle));
    auto other = bundle;
    // Changes a single number, 16380 to 1, and leaves the six texts alone, so equality and hash
    // must both take this member into account. Different hashes are not guaranteed for unequal
    // records in general; the test asserts it for this fixed pair.
    other.registrationId = 1;
    EXPECT_FALSE(bundle == other);
    EXPECT_NE(hashOf(bundle), hashOf(other));
    const auto early = read<EncryptedMessage>(sub(kMessage));
    auto shifted = early;
    // Midnight on 1 March at +03:00 is 21:00 UTC on 29 February 2024, the instant sub() has to put
    // in for $T if this is to hold. Times are compared as instants, so the offset they were
    // written with plays no part in equality.
    shifted.createdAt = core::UtcTime::parse("2024-03-01T00:00:00+03:00");
    EXPECT_TRUE(early == shifted) << "the same instant at another offset";
}

} // namespace
