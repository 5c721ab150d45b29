// Chat messages (/api/v1/chats/{peerId}/messages): posting one encrypted message, pulling a
// page of them after a sequence number, and deleting one for both sides. Ciphertexts are
// standard Base64 texts carried as given; checking them is chats_checks.h's work.
#pragma once

#include "api/model/field.h"
#include "core/time/utc_time.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace api {

// One encrypted message on its way to the server. The record carries no sequence number and no
// sender: both appear in the EncryptedMessage that comes back.
struct SendMessageRequest
{
    // Supplied by the sender and returned in the stored message, so the two can be matched.
    // checkMessagesPage later demands that it parse as a UUID.
    std::string messageId;
    // The default 0 is not a usable type: checkMessagesPage accepts only 2 and 3, so the builder
    // of a request has to set it.
    std::int64_t messageType = 0;
    // A Base64 text. A reader refuses a page that holds a live message whose text is empty, fails
    // to decode or is longer than kMaxCiphertextUnits.
    std::string ciphertext;
    // Names the consent the message is sent under; SendMessageErrors::consentChanged is the
    // matching refusal.
    std::string consentId;
    std::optional<std::string> relatedMessageId; // the target of an edit, deletion or reaction
    // Optional, like relatedMessageId: a plain text message leaves both out.
    std::optional<std::string> photoId;

    bool operator==(const SendMessageRequest &) const = default;
    static constexpr std::string_view kName = "SendMessageRequest";
    static constexpr auto kFields = std::tuple {
        field<&SendMessageRequest::messageId>("messageId", Required),
        field<&SendMessageRequest::messageType>("messageType", Required),
        field<&SendMessageRequest::ciphertext>("ciphertext", Required),
        field<&SendMessageRequest::consentId>("consentId", Required),
        field<&SendMessageRequest::relatedMessageId>("relatedMessageId", Optional),
        field<&SendMessageRequest::photoId>("photoId", Optional),
    };
};

// One message as the server stores it. Deleted and purged entries keep their place in the
// sequence with an empty ciphertext.
struct EncryptedMessage
{
    std::string messageId;
    // On a pulled page this has to equal the peer's id or the account's own id exactly, as text;
    // any other sender refuses the page.
    std::string senderId;
    // Pages are checked for consecutive numbers, which is why a removed message stays as an empty
    // entry: if 42 vanished between 41 and 43, the page would be refused.
    std::int64_t sequence = 0;
    // Checked before the deleted and purged flags, so an entry with an empty ciphertext still
    // needs type 2 or 3.
    std::int64_t messageType = 0;
    std::string ciphertext;
    core::UtcTime createdAt;
    // Absent and false mean the same to checkMessagesPage, which reads both flags with
    // value_or(false). An entry may be deleted or purged, but not both.
    std::optional<bool> deleted = false;
    std::optional<bool> purged = false;
    // checkMessagesPage does not examine this, so a page that passed can still hold any text here,
    // even on a deleted or purged entry.
    std::optional<std::string> photoId;

    bool operator==(const EncryptedMessage &) const = default;
    static constexpr std::string_view kName = "EncryptedMessage";
    static constexpr auto kFields = std::tuple {
        field<&EncryptedMessage::messageId>("messageId", Required),
        field<&EncryptedMessage::senderId>("senderId", Required),
        field<&EncryptedMessage::sequence>("sequence", Required),
        field<&EncryptedMessage::messageType>("messageType", Required),
        field<&EncryptedMessage::ciphertext>("ciphertext", Required),
        field<&EncryptedMessage::createdAt>("createdAt", Required),
        field<&EncryptedMessage::deleted>("deleted", Optional),
        field<&EncryptedMessage::purged>("purged", Optional),
        field<&EncryptedMessage::photoId>("photoId", Optional),
    };
};

// Callers take the first true flag in this member order: keep the order.
struct SendMessageErrors
{
    // Each flag starts as a filled optional holding false. Picking the first true flag therefore
    // has to look at the value; testing for presence would stop here every time.
    std::optional<bool> mutualContactsRequired = false;
    std::optional<bool> invalidMessage = false;
    std::optional<bool> keysRequired = false;
    std::optional<bool> messageConflict = false;
    std::optional<bool> consentChanged = false;

    bool operator==(const SendMessageErrors &) const = default;
    static constexpr std::string_view kName = "SendMessageErrors";
    static constexpr auto kFields = std::tuple {
        field<&SendMessageErrors::mutualContactsRequired>("mutualContactsRequired", Optional),
        field<&SendMessageErrors::invalidMessage>("invalidMessage", Optional),
        field<&SendMessageErrors::keysRequired>("keysRequired", Optional),
        field<&SendMessageErrors::messageConflict>("messageConflict", Optional),
        field<&SendMessageErrors::consentChanged>("consentChanged", Optional),
    };
};

// The answer to a post. It has room for both a stored message and a set of errors, and only ok
// says which outcome applies.
struct SendMessageResponse
{
    // Null when there is no stored message. The record does not enforce that it is present when ok
    // is true, so test it before use.
    std::optional<EncryptedMessage> message; // the stored message with its sequence number
    std::optional<SendMessageErrors> errors;
    bool ok = false;

    bool operator==(const SendMessageResponse &) const = default;
    static constexpr std::string_view kName = "SendMessageResponse";
    static constexpr auto kFields = std::tuple {
        field<&SendMessageResponse::message>("message", Nullable),
        field<&SendMessageResponse::errors>("errors", Optional),
        field<&SendMessageResponse::ok>("ok", Required),
    };
};

// One page of a chat's messages, in ascending sequence order.
struct MessagesResponse
{
    // Required but possibly empty; an empty page is the normal end of a pull and must then repeat
    // the cursor that was asked for.
    std::vector<EncryptedMessage> messages;
    // The value for the next pull's `after`. Following a page with 41, 42 and 43 it is 43, and the
    // next page starts at 44.
    std::int64_t nextCursor = 0;
    // True is accepted only together with at least one message, so a loop that pulls while this is
    // set moves forward with each checked page.
    bool hasMore = false;

    bool operator==(const MessagesResponse &) const = default;
    static constexpr std::string_view kName = "MessagesResponse";
    static constexpr auto kFields = std::tuple {
        field<&MessagesResponse::messages>("messages", Required),
        field<&MessagesResponse::nextCursor>("nextCursor", Required),
        field<&MessagesResponse::hasMore>("hasMore", Required),
    };
};

// Reasons for refusing a pull. invalidCursor concerns the sequence number the client asked from,
// not the nextCursor of a page.
struct SyncMessagesErrors
{
    std::optional<bool> mutualContactsRequired = false;
    std::optional<bool> invalidCursor = false;

    bool operator==(const SyncMessagesErrors &) const = default;
    static constexpr std::string_view kName = "SyncMessagesErrors";
    static constexpr auto kFields = std::tuple {
        field<&SyncMessagesErrors::mutualContactsRequired>("mutualContactsRequired", Optional),
        field<&SyncMessagesErrors::invalidCursor>("invalidCursor", Optional),
    };
};

// The envelope around a page: MessagesResponse has no ok of its own, so success and errors are
// judged here before the inner page goes to checkMessagesPage.
struct SyncMessagesResponse
{
    // Null when there is no page. That differs from a present page with no messages, which is a
    // valid answer saying that nothing new exists.
    std::optional<MessagesResponse> page;
    std::optional<SyncMessagesErrors> errors;
    bool ok = false;

    bool operator==(const SyncMessagesResponse &) const = default;
    static constexpr std::string_view kName = "SyncMessagesResponse";
    static constexpr auto kFields = std::tuple {
        field<&SyncMessagesResponse::page>("page", Nullable),
        field<&SyncMessagesResponse::errors>("errors", Optional),
        field<&SyncMessagesResponse::ok>("ok", Required),
    };
};

// Holds the only reason a deletion can report. Because callers count it as done, repeating a
// deletion whose first answer was lost ends the same way as the first.
struct DeleteMessageErrors
{
    std::optional<bool> notFound = false; // callers take it as already deleted

    bool operator==(const DeleteMessageErrors &) const = default;
    static constexpr std::string_view kName = "DeleteMessageErrors";
    static constexpr auto kFields = std::tuple {
        field<&DeleteMessageErrors::notFound>("notFound", Optional),
    };
};

struct DeleteMessageResponse
{
    // To recognise the already-deleted case, a caller has to look in here when ok is false, first
    // for the set and then for the flag's value.
    std::optional<DeleteMessageErrors> errors;
    // Starts as false, so an answer that was not filled in does not pass for a completed deletion.
    bool ok = false;

    bool operator==(const DeleteMessageResponse &) const = default;
    static constexpr std::string_view kName = "DeleteMessageResponse";
    static constexpr auto kFields = std::tuple {
        field<&DeleteMessageResponse::errors>("errors", Optional),
        field<&DeleteMessageResponse::ok>("ok", Required),
    };
};

using SendMessageRequestBuilder = Builder<SendMessageRequest>;
using EncryptedMessageBuilder = Builder<EncryptedMessage>;
using SendMessageErrorsBuilder = Builder<SendMessageErrors>;
using SendMessageResponseBuilder = Builder<SendMessageResponse>;
using MessagesResponseBuilder = Builder<MessagesResponse>;
using SyncMessagesErrorsBuilder = Builder<SyncMessagesErrors>;
using SyncMessagesResponseBuilder = Builder<SyncMessagesResponse>;
using DeleteMessageErrorsBuilder = Builder<DeleteMessageErrors>;
using DeleteMessageResponseBuilder = Builder<DeleteMessageResponse>;

} // namespace api
