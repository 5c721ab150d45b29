// The history records through the registry: round trips in member order, flag records, members
// that read and write as their presence says, answers that fail as a whole, build failures, and
// the key share kept out of the text form.
#include "api/model/history_chat_state.h"
#include "api/model/history_key.h"
#include "api/model/history_record.h"
#include "api/model/record_text.h"
#include "record_table.h"

#include <gtest/gtest.h>

using namespace api;
using namespace api::test;

namespace {

// Complete JSON object, because the tables splice it into larger texts with +, both as a member
// and as a list element. $ID and $T are placeholders, so the raw string is not yet a readable
// record.
const std::string kState
    = R"({"peerId":"$ID","keyGeneration":2,"revision":5,"sequence":17,"ciphertext":"AQID",)"
      R"("updatedAt":"$T"})";
// Carries both members that may be missing, createdSequence and photoId, so the round trip covers
// the full form. The rewrite table below covers the form without them. Its members stand in the
// order the writer uses: createdSequence comes before ciphertext, and photoId comes last.
const std::string kRecord
    = R"({"recordId":"$ID","peerId":"$ID","keyGeneration":1,"revision":3,"sequence":40,)"
      R"("createdSequence":12,"ciphertext":"AQID","updatedAt":"$T","photoId":"$ID"})";
// The currentRevision at the end is no flag. It is written only when it was read, so this text
// would still round-trip without it, while leaving out one of the five flags would not, since
// flags are always written.
const std::string kStateErrors
    = R"({"invalidState":false,"keyChanged":false,"revisionConflict":true,"notFound":false,)"
      R"("invalidCursor":false,"currentRevision":7})";

// Pairs each record type with a text that must come back unchanged after reading and writing. Each
// text therefore has to be in written form already: members in order, false flags spelled out, and
// null present only where the writer puts it. Input in any other shape belongs in the rewrite
// table.
std::vector<RoundTrip> roundTrips()
{
    // Absence differs by member, and the texts have to follow that. GetHistoryRecordResponse
    // spells out "record":null, while ChatStatesPageResponse has no page key at all. HistoryPage
    // carries "latestSequence":0, which must survive as a value, and the page inside
    // HistoryPageResponse leaves the member out, so zero and absent stay distinct.
    return {
        trip<HistoryKey>(
            R"({"generation":3,"share":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="})"),
        trip<HistoryKeyErrors>(R"({"keyMissing":true,"pinRequired":false,"pinInvalid":false,)"
                               R"("pinLocked":false,"pinChanged":true})"),
        trip<HistoryKeyResponse>(R"({"key":{"generation":1,"share":"AA=="},"ok":true})"),
        trip<DestroyHistoryResponse>(R"({"ok":true})"),
        trip<EncryptedChatState>(kState),
        trip<PutChatStateRequest>(
            R"({"keyGeneration":2,"expectedRevision":0,"ciphertext":"AQID"})"),
        trip<ChatStateErrors>(kStateErrors),
        trip<ChatStateResponse>(R"({"state":)" + kState + R"(,"ok":true})"),
        trip<ChatStatesPage>(R"({"states":[)" + kState + R"(],"nextCursor":17,"hasMore":false})"),
        trip<ChatStatesPageResponse>(R"({"errors":)" + kStateErrors + R"(,"ok":false})"),
        trip<EncryptedHistoryRecord>(kRecord),
        trip<PutHistoryRecordRequest>(
            R"({"peerId":"$ID","keyGeneration":1,"expectedRevision":2,"ciphertext":"AQID",)"
            R"("photoId":"$ID"})"),
        trip<PutHistoryRecordResponse>(R"({"record":)" + kRecord + R"(,"ok":true})"),
        trip<PutHistoryRecordErrors>(R"({"invalidRecord":false,"keyChanged":true,)"
                                     R"("revisionConflict":true,"recordDeleted":false})"),
        trip<GetHistoryRecordResponse>(R"({"record":null,"errors":{"notFound":true},"ok":false})"),
        trip<GetHistoryRecordErrors>(R"({"notFound":false})"),
        trip<DeleteHistoryRecordResponse>(R"({"ok":true})"),
        trip<HistoryPage>(R"({"records":[)" + kRecord + "," + kRecord
            + R"(],"nextCursor":12,"hasMore":true,"latestSequence":0})"),
        trip<HistoryPageResponse>(R"({"page":{"records":[],"nextCursor":0,"hasMore":false},)"
                                  R"("ok":true})"),
        trip<HistoryPageErrors>(R"({"invalidCursor":true})"),
        trip<HistoryDeletionItem>(R"({"recordId":"$ID","peerId":"$ID","sequence":9})"),
        trip<HistoryDeletionsPage>(R"({"records":[{"recordId":"$ID","peerId":"$ID",)"
                                   R"("sequence":9}],"nextCursor":9,"hasMore":false})"),
        trip<HistoryDeletionsResponse>(
            R"({"page":null,"errors":{"invalidCursor":true},"ok":false})"),
    };
}

// Keeps the table complete as well as correct, since a type dropped from roundTrips() would
// otherwise go untested without a sign.
TEST(HistoryRecords, EveryRecordRoundTripsInMemberOrder)
{
    // Held in a variable because the list is used twice, once to be counted and once to be
    // checked.
    const auto trips = roundTrips();
    // The number is fixed by hand, 10 + 13 = 23, and has to be raised together with the table when
    // a record type is added. EXPECT lets the round trips run even when the count is off.
    EXPECT_EQ(trips.size(), 23u) << "10 key and chat-state records, 13 record and deletion records";
    checkRoundTrips(trips);
}

// Works from names alone: each list must hold the flags of its record in the order they are
// written, so reordering members in a record means reordering its list here.
TEST(HistoryRecords, ErrorFlagsDefaultToFalseAndAreWrittenInMemberOrder)
{
    // ChatStateErrors is listed with its five flags and without currentRevision, which has no
    // false default and stays out of the text when the server sent none.
    checkFlagRecords({
        flagRecord<HistoryKeyErrors>(
            {"keyMissing", "pinRequired", "pinInvalid", "pinLocked", "pinChanged"}),
        flagRecord<ChatStateErrors>(
            {"invalidState", "keyChanged", "revisionConflict", "notFound", "invalidCursor"}),
        flagRecord<PutHistoryRecordErrors>(
            {"invalidRecord", "keyChanged", "revisionConflict", "recordDeleted"}),
        flagRecord<GetHistoryRecordErrors>({"notFound"}),
        flagRecord<HistoryPageErrors>({"invalidCursor"}),
    });
}

// Covers input that is valid but not in written form, so the text that comes out differs from the
// text that went in.
TEST(HistoryRecords, AbsentAndNullMembersReadAndWriteAsTheirPresenceSays)
{
    // Each case gives a label, the text read and the text expected back. Three outcomes for a
    // missing member appear: written as null (key, createdSequence, record, page), left out
    // (errors, state, photoId, currentRevision), or filled with a default (false for flags, an
    // empty list for states and records). A null in the input gives the same result as a missing
    // key. In the time case 00:30 at -05:00 becomes 05:30 UTC, with milliseconds added. Unknown
    // keys are dropped, and ok moves behind key and errors whatever its place in the input.
    const RewriteCase cases[] = {
        rewrite<HistoryKeyResponse>(
            "ok alone keeps a null key", R"({"ok":true})", R"({"key":null,"ok":true})"),
        rewrite<HistoryKeyResponse>("one flag with null for another",
            R"({"ok":false,"errors":{"keyMissing":true,"pinLocked":null}})",
            R"({"key":null,"errors":{"keyMissing":true,"pinRequired":false,"pinInvalid":false,)"
            R"("pinLocked":false,"pinChanged":false},"ok":false})"),
        rewrite<ChatStateErrors>("currentRevision only when the server sent one", R"({})",
            R"({"invalidState":false,"keyChanged":false,"revisionConflict":false,)"
            R"("notFound":false,"invalidCursor":false})"),
        rewrite<ChatStateResponse>(
            "no state, no key", R"({"ok":false,"state":null})", R"({"ok":false})"),
        rewrite<ChatStatesPage>("no states", R"({"nextCursor":3,"hasMore":false})",
            R"({"states":[],"nextCursor":3,"hasMore":false})"),
        rewrite<ChatStatesPage>("null states", R"({"states":null,"nextCursor":3,"hasMore":false})",
            R"({"states":[],"nextCursor":3,"hasMore":false})"),
        rewrite<EncryptedChatState>("updatedAt in UTC whatever its offset",
            R"({"peerId":"p","keyGeneration":1,"revision":1,"sequence":1,"ciphertext":"",)"
            R"("updatedAt":"2024-03-01T00:30:00-05:00"})",
            R"({"peerId":"p","keyGeneration":1,"revision":1,"sequence":1,"ciphertext":"",)"
            R"("updatedAt":"2024-03-01T05:30:00.000Z"})"),
        rewrite<EncryptedHistoryRecord>("no createdSequence and a null photoId",
            R"({"recordId":"r","peerId":"p","keyGeneration":1,"revision":1,"sequence":1,)"
            R"("ciphertext":"c","updatedAt":"$T","photoId":null})",
            R"({"recordId":"r","peerId":"p","keyGeneration":1,"revision":1,"sequence":1,)"
            R"("createdSequence":null,"ciphertext":"c","updatedAt":"$T"})"),
        rewrite<PutHistoryRecordRequest>("a new record without a photo",
            R"({"peerId":"p","keyGeneration":1,"expectedRevision":0,"ciphertext":"c"})",
            R"({"peerId":"p","keyGeneration":1,"expectedRevision":0,"ciphertext":"c"})"),
        rewrite<PutHistoryRecordResponse>("a conflict",
            R"({"record":null,"errors":{"revisionConflict":true},"ok":false})",
            R"({"record":null,"errors":{"invalidRecord":false,"keyChanged":false,)"
            R"("revisionConflict":true,"recordDeleted":false},"ok":false})"),
        rewrite<HistoryPageResponse>("a page without records, null or absent",
            R"({"ok":true,"page":{"records":null,"nextCursor":0,"hasMore":false}})",
            R"({"page":{"records":[],"nextCursor":0,"hasMore":false},"ok":true})"),
        rewrite<HistoryDeletionsResponse>("an unknown key inside errors",
            R"({"ok":false,"errors":{"invalidCursor":true,"other":1}})",
            R"({"page":null,"errors":{"invalidCursor":true},"ok":false})"),
    };
    // The array is passed whole, so a new case needs no count or registration elsewhere.
    checkRewrites(cases);
}

// A fault deep inside an answer has to fail the outer read, so a caller never gets an answer with
// a half-filled record in it.
TEST(HistoryRecords, UnreadableAnswersFailAsAWhole)
{
    // The last text of each case says what the failure has to mention. A required member gives the
    // same message whether it is missing or null, and the message names the inner record that
    // lacks it, not the answer around it. A list may itself be null, yet a null element inside it
    // fails. The number "1" sent as text is refused rather than converted.
    const ReadFailureCase cases[] = {
        readFailure<HistoryKeyResponse>("a key without share",
            R"({"ok":true,"key":{"generation":1}})",
            R"("HistoryKey" with null for non-nullable field "share")"),
        readFailure<ChatStatesPageResponse>("a state without updatedAt inside the page",
            R"({"ok":true,"page":{"nextCursor":1,"hasMore":false,"states":[{"peerId":"p",)"
            R"("keyGeneration":1,"revision":1,"sequence":1,"ciphertext":""}]}})",
            R"("EncryptedChatState" with null for non-nullable field "updatedAt")"),
        readFailure<ChatStatesPage>(
            "a null element", R"({"states":[null],"nextCursor":1,"hasMore":false})", "states"),
        readFailure<GetHistoryRecordResponse>("a record with a null updatedAt",
            R"({"ok":true,"record":{"recordId":"r","peerId":"p","keyGeneration":1,"revision":1,)"
            R"("sequence":1,"ciphertext":"c","updatedAt":null}})",
            R"("EncryptedHistoryRecord" with null for non-nullable field "updatedAt")"),
        readFailure<HistoryPageResponse>("a page without nextCursor",
            R"({"ok":true,"page":{"records":[],"hasMore":false}})",
            R"("HistoryPage" with null for non-nullable field "nextCursor")"),
        readFailure<HistoryDeletionsResponse>("a mark without sequence",
            R"({"ok":true,"page":{"records":[{"recordId":"r","peerId":"p"}],"nextCursor":1,)"
            R"("hasMore":false}})",
            R"("HistoryDeletionItem" with null for non-nullable field "sequence")"),
        readFailure<DeleteHistoryRecordResponse>("an empty object", "{}",
            R"("DeleteHistoryRecordResponse" with null for non-nullable field "ok")"),
        readFailure<PutHistoryRecordResponse>("revision as text",
            R"({"ok":true,"record":{"recordId":"r","peerId":"p","keyGeneration":1,)"
            R"("revision":"1","sequence":1,"ciphertext":"c","updatedAt":"$T"}})",
            "revision"),
    };
    // Most of these answers say "ok":true, which shows that the flag does not excuse an unreadable
    // record beside it.
    checkReadFailures(cases);
}

// The same null check seen from the building side: records made in code are held to the required
// members just as records read from JSON are.
TEST(HistoryRecords, BuildingNamesTheMissingMember)
{
    // Each case holds a label, a function that must throw, and the full message expected from it,
    // closing full stop included. The functions catch nothing, so the exception reaches
    // checkBuilds.
    const BuildCase cases[] = {
        {"a state write without ciphertext",
            [] {
                // Both numbers are set and only ciphertext is left out, so there is just one
                // member the message can name. The zero for expectedRevision counts as set.
                make<PutChatStateRequest>([](auto &b) {
                    // The setters return the builder, which is what allows them to be chained.
                    b.set(&PutChatStateRequest::keyGeneration, std::int64_t {1})
                        .set(&PutChatStateRequest::expectedRevision, std::int64_t {0});
                });
            },
            R"(Tried to construct class "PutChatStateRequest" with null for non-nullable field "ciphertext".)"},
        {"a record write without peer id",
            [] {
                // peerId is the only required member left out. photoId is missing too, but a
                // request may go without a photo, as the rewrite table shows.
                make<PutHistoryRecordRequest>([](auto &b) {
                    b.set(&PutHistoryRecordRequest::keyGeneration, std::int64_t {1})
                        .set(&PutHistoryRecordRequest::expectedRevision, std::int64_t {0})
                        .set(&PutHistoryRecordRequest::ciphertext, std::string("c"));
                });
            },
            R"(Tried to construct class "PutHistoryRecordRequest" with null for non-nullable field "peerId".)"},
        {"a page answer whose page lacks nextCursor",
            [] {
                // Nothing throws while the members are being set; the fault shows when the outer
                // record is built and builds its page in turn. The message therefore has two
                // parts, the outer class with its field and then the inner cause.
                make<HistoryPageResponse>([](auto &b) {
                    // Touching the nested builder is what makes the page exist here. Without this
                    // line the page would just be null, which an answer is allowed to have. The
                    // records list is unset as well, but it is nextCursor that the message names.
                    b.nested(&HistoryPageResponse::page).set(&HistoryPage::hasMore, false);
                    b.set(&HistoryPageResponse::ok, true);
                });
            },
            R"(Tried to build class "HistoryPageResponse" but nested builder for field "page" threw: )"
            R"(Tried to construct class "HistoryPage" with null for non-nullable field "nextCursor".)"},
    };
    // The comparison is on the message, so changing the wording of the build errors means changing
    // the three texts above.
    checkBuilds(cases);
}

// The share must not reach logs or test output through toText, yet it still has to be a real
// member for reading, writing and equality.
TEST(HistoryRecords, TheShareStaysOutOfTheTextFormAndEqualityTakesEveryMember)
{
    // Read from JSON with a share present, so its absence from the text below is the printer's
    // doing and not a gap in the data.
    const auto answer = read<HistoryKeyResponse>(
        R"({"ok":true,"key":{"generation":3,"share":"c2VjcmV0LXNoYXJlLXRleHQtb2YtMzItYnl0ZXMhIQ=="}})");
    // The key lists its generation only: neither the share's text nor a placeholder for it.
    EXPECT_EQ(toText(answer),
        "HistoryKeyResponse {\n"
        "  key=HistoryKey {\n"
        "    generation=3,\n"
        "  },\n"
        "  ok=true,\n"
        "}");

    // Only two members are given; the remaining flags read as false. The copy made below is equal
    // until its one change.
    auto errors = read<ChatStateErrors>(R"({"revisionConflict":true,"currentRevision":7})");
    // Confirms that the number was read, so the later inequality compares 7 with 8 and not an
    // absent value with 8.
    EXPECT_EQ(errors.currentRevision, 7);
    auto other = errors;
    // All five flags stay equal, so only a comparison that includes currentRevision can tell the
    // two apart.
    other.currentRevision = 8;
    EXPECT_FALSE(errors == other);
    // sub() fills in the placeholders first; without it updatedAt would hold "$T", which is no
    // time.
    const auto record = read<EncryptedHistoryRecord>(sub(kRecord));
    auto later = record;
    // Changes the time and nothing else, and the changed copy also serves as the second, different
    // record of the page below.
    later.updatedAt = core::UtcTime::parse("2030-01-01T00:00:00Z");
    EXPECT_FALSE(record == later);
    // Filled by position: records, nextCursor, hasMore, latestSequence. A new member in the middle
    // of HistoryPage would shift these values.
    HistoryPage page {{record, later}, 12, false, std::nullopt};
    auto swapped = page;
    // Both pages hold the same two records, so only their order differs. This proves something
    // only because record and later are unequal.
    std::swap(swapped.records[0], swapped.records[1]);
    EXPECT_FALSE(page == swapped);
}

} // namespace
