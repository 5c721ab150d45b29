// Encrypted per-message history records (/api/v1/history/records/{recordId}), a chat's history
// by creation (GET /api/v1/history/chats/{peerId}/records?before=&byCreation=true), the change
// feed (GET /api/v1/history/records?after=&peerId=) and the deletion feed
// (GET /api/v1/history/deletions?after=).
#pragma once

#include "api/model/field.h"
#include "core/time/utc_time.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace api {

// Holds one encrypted record per message and the answers that store it, fetch it, delete it or
// page through many of them. Two numberings run through these types: the change sequence, which
// orders the feed upwards, and the creation sequence, which orders a chat's history downwards. One
// page type serves both listings, so the meaning of its cursor depends on the request it answers.
// Deletions come as separate marks with their own page. The responses share one pattern: ok,
// optional errors and, except for deleting, an optional payload.
struct EncryptedHistoryRecord
{
    // Both ids must have the form isHistoryId accepts, and the checks compare them with the
    // requested ones byte for byte, case included.
    std::string recordId;
    std::string peerId;
    // Has to be 1 or more in a checked record, like revision and sequence; the default 0 stands
    // for unset and is refused.
    std::int64_t keyGeneration = 0;
    std::int64_t revision = 0; // sent back as expectedRevision by the next write
    std::int64_t sequence = 0; // number in the change feed
    // When present it lies between 1 and `sequence`. Read it through createdSequenceOf, which
    // applies the fallback in one place.
    std::optional<std::int64_t> createdSequence; // number by creation; none: take `sequence`
    std::string ciphertext;
    core::UtcTime updatedAt;
    std::optional<std::string> photoId;

    // Compares all members, so two copies with the same ciphertext but different revisions or
    // update times are unequal.
    bool operator==(const EncryptedHistoryRecord &) const = default;
    static constexpr std::string_view kName = "EncryptedHistoryRecord";
    static constexpr auto kFields = std::tuple {
        field<&EncryptedHistoryRecord::recordId>("recordId", Required),
        field<&EncryptedHistoryRecord::peerId>("peerId", Required),
        field<&EncryptedHistoryRecord::keyGeneration>("keyGeneration", Required),
        field<&EncryptedHistoryRecord::revision>("revision", Required),
        field<&EncryptedHistoryRecord::sequence>("sequence", Required),
        field<&EncryptedHistoryRecord::createdSequence>("createdSequence", Nullable),
        field<&EncryptedHistoryRecord::ciphertext>("ciphertext", Required),
        field<&EncryptedHistoryRecord::updatedAt>("updatedAt", Required),
        field<&EncryptedHistoryRecord::photoId>("photoId", Optional),
    };
};

struct PutHistoryRecordRequest
{
    // Sent in the body because the path names only the record. checkPutHistoryRecordAnswer refuses
    // a stored copy that comes back under another chat.
    std::string peerId;
    std::int64_t keyGeneration = 0;
    std::int64_t expectedRevision = 0; // 0 for a record never stored
    std::string ciphertext;
    std::optional<std::string> photoId;

    bool operator==(const PutHistoryRecordRequest &) const = default;
    static constexpr std::string_view kName = "PutHistoryRecordRequest";
    static constexpr auto kFields = std::tuple {
        field<&PutHistoryRecordRequest::peerId>("peerId", Required),
        field<&PutHistoryRecordRequest::keyGeneration>("keyGeneration", Required),
        field<&PutHistoryRecordRequest::expectedRevision>("expectedRevision", Required),
        field<&PutHistoryRecordRequest::ciphertext>("ciphertext", Required),
        field<&PutHistoryRecordRequest::photoId>("photoId", Optional),
    };
};

// Three of the flags become bits of HistoryAnswerRefused: keyChanged gives Destroyed,
// revisionConflict gives Conflict, recordDeleted gives Gone. invalidRecord shows only in the
// refusal's code.
struct PutHistoryRecordErrors
{
    // As elsewhere in these error structs, the default is a present false; the checks read an
    // absent flag the same way, while == does not.
    std::optional<bool> invalidRecord = false;
    std::optional<bool> keyChanged = false;
    std::optional<bool> revisionConflict = false;
    std::optional<bool> recordDeleted = false;

    bool operator==(const PutHistoryRecordErrors &) const = default;
    static constexpr std::string_view kName = "PutHistoryRecordErrors";
    static constexpr auto kFields = std::tuple {
        field<&PutHistoryRecordErrors::invalidRecord>("invalidRecord", Optional),
        field<&PutHistoryRecordErrors::keyChanged>("keyChanged", Optional),
        field<&PutHistoryRecordErrors::revisionConflict>("revisionConflict", Optional),
        field<&PutHistoryRecordErrors::recordDeleted>("recordDeleted", Optional),
    };
};

struct PutHistoryRecordResponse
{
    // The copy as stored on the server, with the revision that the next write has to send back. An
    // ok answer without it is refused.
    std::optional<EncryptedHistoryRecord> record;
    std::optional<PutHistoryRecordErrors> errors;
    bool ok = false;

    bool operator==(const PutHistoryRecordResponse &) const = default;
    static constexpr std::string_view kName = "PutHistoryRecordResponse";
    static constexpr auto kFields = std::tuple {
        field<&PutHistoryRecordResponse::record>("record", Nullable),
        field<&PutHistoryRecordResponse::errors>("errors", Optional),
        field<&PutHistoryRecordResponse::ok>("ok", Required),
    };
};

struct GetHistoryRecordErrors
{
    // Together with ok false and no record, this turns the answer into an empty result instead of
    // an exception.
    std::optional<bool> notFound = false;

    bool operator==(const GetHistoryRecordErrors &) const = default;
    static constexpr std::string_view kName = "GetHistoryRecordErrors";
    static constexpr auto kFields = std::tuple {
        field<&GetHistoryRecordErrors::notFound>("notFound", Optional),
    };
};

struct GetHistoryRecordResponse
{
    std::optional<EncryptedHistoryRecord> record;
    std::optional<GetHistoryRecordErrors> errors;
    // False by default, so a response in which nothing was set is refused rather than read as a
    // missing record.
    bool ok = false;

    bool operator==(const GetHistoryRecordResponse &) const = default;
    static constexpr std::string_view kName = "GetHistoryRecordResponse";
    static constexpr auto kFields = std::tuple {
        field<&GetHistoryRecordResponse::record>("record", Nullable),
        field<&GetHistoryRecordResponse::errors>("errors", Optional),
        field<&GetHistoryRecordResponse::ok>("ok", Required),
    };
};

// Deleting returns no record and no reasons, so a refusal cannot be told apart any further from
// this answer.
struct DeleteHistoryRecordResponse
{
    bool ok = false;

    bool operator==(const DeleteHistoryRecordResponse &) const = default;
    static constexpr std::string_view kName = "DeleteHistoryRecordResponse";
    static constexpr auto kFields = std::tuple {
        field<&DeleteHistoryRecordResponse::ok>("ok", Required),
    };
};

// A chat's records by descending creation sequence, or the change feed by ascending sequence.
struct HistoryPage
{
    // At most kMaxHistoryPageItems entries pass the checks, and all of them must belong to the
    // chat that was asked for.
    std::vector<EncryptedHistoryRecord> records;
    // The last record's creation number in a chat's history, but its change sequence in the feed.
    // For a record with sequence 80 and creation number 30 that is 30 in one and 80 in the other,
    // so a cursor must go back to the listing it came from.
    std::int64_t nextCursor = 0;
    // May be true only when the page has records; an empty page that promises more is refused.
    bool hasMore = false;
    // May be absent. checkChatHistoryAnswer accepts 0 and above here and does not compare it with
    // the records.
    std::optional<std::int64_t> latestSequence;

    bool operator==(const HistoryPage &) const = default;
    static constexpr std::string_view kName = "HistoryPage";
    static constexpr auto kFields = std::tuple {
        field<&HistoryPage::records>("records", Required),
        field<&HistoryPage::nextCursor>("nextCursor", Required),
        field<&HistoryPage::hasMore>("hasMore", Required),
        field<&HistoryPage::latestSequence>("latestSequence", Optional),
    };
};

// Also the errors of the deletion feed.
struct HistoryPageErrors
{
    // The page checks do not read this flag: a rejected cursor surfaces as a general refusal of
    // the listing.
    std::optional<bool> invalidCursor = false;

    bool operator==(const HistoryPageErrors &) const = default;
    static constexpr std::string_view kName = "HistoryPageErrors";
    static constexpr auto kFields = std::tuple {
        field<&HistoryPageErrors::invalidCursor>("invalidCursor", Optional),
    };
};

struct HistoryPageResponse
{
    std::optional<HistoryPage> page;
    // Must be none when ok is true. checkChatHistoryAnswer gives ok false a code of its own,
    // whereas checkHistoryChangesAnswer uses one code for all envelope faults.
    std::optional<HistoryPageErrors> errors;
    bool ok = false;

    bool operator==(const HistoryPageResponse &) const = default;
    static constexpr std::string_view kName = "HistoryPageResponse";
    static constexpr auto kFields = std::tuple {
        field<&HistoryPageResponse::page>("page", Nullable),
        field<&HistoryPageResponse::errors>("errors", Optional),
        field<&HistoryPageResponse::ok>("ok", Required),
    };
};

// A mark keeps only what is needed to find the deleted record: its id and its chat, without
// ciphertext or revision.
struct HistoryDeletionItem
{
    std::string recordId;
    std::string peerId;
    std::int64_t sequence = 0; // number in the deletion feed

    bool operator==(const HistoryDeletionItem &) const = default;
    static constexpr std::string_view kName = "HistoryDeletionItem";
    static constexpr auto kFields = std::tuple {
        field<&HistoryDeletionItem::recordId>("recordId", Required),
        field<&HistoryDeletionItem::peerId>("peerId", Required),
        field<&HistoryDeletionItem::sequence>("sequence", Required),
    };
};

struct HistoryDeletionsPage
{
    // These are deletion marks, not history records, in strictly ascending sequence.
    std::vector<HistoryDeletionItem> records;
    // Equals the last mark's sequence, or the requested cursor when there are no marks: after 7
    // with marks at 8 and 11 it is 11, and with none it stays 7.
    std::int64_t nextCursor = 0;
    bool hasMore = false;

    bool operator==(const HistoryDeletionsPage &) const = default;
    static constexpr std::string_view kName = "HistoryDeletionsPage";
    static constexpr auto kFields = std::tuple {
        field<&HistoryDeletionsPage::records>("records", Required),
        field<&HistoryDeletionsPage::nextCursor>("nextCursor", Required),
        field<&HistoryDeletionsPage::hasMore>("hasMore", Required),
    };
};

struct HistoryDeletionsResponse
{
    // Needed even when nothing was deleted: the check accepts an empty page but refuses an absent
    // one.
    std::optional<HistoryDeletionsPage> page;
    std::optional<HistoryPageErrors> errors;
    bool ok = false;

    bool operator==(const HistoryDeletionsResponse &) const = default;
    static constexpr std::string_view kName = "HistoryDeletionsResponse";
    static constexpr auto kFields = std::tuple {
        field<&HistoryDeletionsResponse::page>("page", Nullable),
        field<&HistoryDeletionsResponse::errors>("errors", Optional),
        field<&HistoryDeletionsResponse::ok>("ok", Required),
    };
};

using EncryptedHistoryRecordBuilder = Builder<EncryptedHistoryRecord>;
using PutHistoryRecordRequestBuilder = Builder<PutHistoryRecordRequest>;
using PutHistoryRecordErrorsBuilder = Builder<PutHistoryRecordErrors>;
using PutHistoryRecordResponseBuilder = Builder<PutHistoryRecordResponse>;
using GetHistoryRecordErrorsBuilder = Builder<GetHistoryRecordErrors>;
using GetHistoryRecordResponseBuilder = Builder<GetHistoryRecordResponse>;
using DeleteHistoryRecordResponseBuilder = Builder<DeleteHistoryRecordResponse>;
using HistoryPageBuilder = Builder<HistoryPage>;
using HistoryPageErrorsBuilder = Builder<HistoryPageErrors>;
using HistoryPageResponseBuilder = Builder<HistoryPageResponse>;
using HistoryDeletionItemBuilder = Builder<HistoryDeletionItem>;
using HistoryDeletionsPageBuilder = Builder<HistoryDeletionsPage>;
using HistoryDeletionsResponseBuilder = Builder<HistoryDeletionsResponse>;

} // namespace api
