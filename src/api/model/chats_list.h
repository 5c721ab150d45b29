// The account's chats (GET /api/v1/chats), read marks (POST /api/v1/chats/{peerId}/read) and the
// typing signal (POST /api/v1/chats/{peerId}/typing).
#pragma once

#include "api/model/field.h"
#include "core/time/utc_time.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace api {

// One chat as the server reports it; every sequence counts in the chat's message sequence.
struct ChatSummary
{
    // Together with consentId, this must parse as a UUID in validSummary; one bad id refuses the
    // whole list.
    std::string peerId;
    // The upper bound for every other sequence and for unreadCount in validSummary. In a chat with
    // no messages it is 0, which forces all of those to 0 too.
    std::int64_t lastSequence = 0;
    std::string consentId;
    // Checked only against lastSequence, not against readSequence: the two may stand in either
    // order, because the account's own messages take numbers in the same sequence.
    std::int64_t lastIncomingSequence = 0;
    std::int64_t readSequence = 0;
    std::int64_t unreadCount = 0;
    // The delivered and read marks of the peer are each held within 0..lastSequence, but
    // validSummary does not compare them with each other.
    std::int64_t peerDeliveredSequence = 0;
    std::int64_t peerReadSequence = 0;
    // Null when there is no time to report. validSummary does not look at either time, so a mark
    // above 0 may come with a null time, and code that shows it must allow for that.
    std::optional<core::UtcTime> peerDeliveredAt;
    std::optional<core::UtcTime> peerReadAt;
    // Required, so it is stated for every chat and code need not infer hidden reads from a null
    // peerReadAt.
    bool peerHidesReads = false;

    bool operator==(const ChatSummary &) const = default;
    static constexpr std::string_view kName = "ChatSummary";
    static constexpr auto kFields = std::tuple {
        field<&ChatSummary::peerId>("peerId", Required),
        field<&ChatSummary::lastSequence>("lastSequence", Required),
        field<&ChatSummary::consentId>("consentId", Required),
        field<&ChatSummary::lastIncomingSequence>("lastIncomingSequence", Required),
        field<&ChatSummary::readSequence>("readSequence", Required),
        field<&ChatSummary::unreadCount>("unreadCount", Required),
        field<&ChatSummary::peerDeliveredSequence>("peerDeliveredSequence", Required),
        field<&ChatSummary::peerReadSequence>("peerReadSequence", Required),
        field<&ChatSummary::peerDeliveredAt>("peerDeliveredAt", Nullable),
        field<&ChatSummary::peerReadAt>("peerReadAt", Nullable),
        field<&ChatSummary::peerHidesReads>("peerHidesReads", Required),
    };
};

// The whole list in one answer; it has no errors member.
struct ChatListResponse
{
    // checkChatList accepts at most kMaxChatSummaries entries. It does not look for the same
    // peerId twice, so code that indexes by peer has to decide what a duplicate does.
    std::vector<ChatSummary> chats;
    // With no errors member, false gives no reason; checkChatList treats it like a missing answer.
    bool ok = false;

    bool operator==(const ChatListResponse &) const = default;
    static constexpr std::string_view kName = "ChatListResponse";
    static constexpr auto kFields = std::tuple {
        field<&ChatListResponse::chats>("chats", Required),
        field<&ChatListResponse::ok>("ok", Required),
    };
};

// Moves the account's read mark in one chat. The peer is in the path, so the body holds only the
// position and the sharing choice.
struct ReadMessagesRequest
{
    // A position in the chat's message sequence, the same numbering as ChatSummary::readSequence,
    // not a count of messages.
    std::int64_t sequence = 0;
    // Starts as false, so a request that leaves it alone does not share the mark. It is Required
    // and therefore part of the body either way.
    bool share = false; // whether the peer may see the read mark

    bool operator==(const ReadMessagesRequest &) const = default;
    static constexpr std::string_view kName = "ReadMessagesRequest";
    static constexpr auto kFields = std::tuple {
        field<&ReadMessagesRequest::sequence>("sequence", Required),
        field<&ReadMessagesRequest::share>("share", Required),
    };
};

// Both flags start as false inside a filled optional, so read them with value_or(false) or by
// dereferencing, not by testing the optional.
struct ReadMessagesErrors
{
    std::optional<bool> mutualContactsRequired = false;
    std::optional<bool> invalidSequence = false;

    bool operator==(const ReadMessagesErrors &) const = default;
    static constexpr std::string_view kName = "ReadMessagesErrors";
    static constexpr auto kFields = std::tuple {
        field<&ReadMessagesErrors::mutualContactsRequired>("mutualContactsRequired", Optional),
        field<&ReadMessagesErrors::invalidSequence>("invalidSequence", Optional),
    };
};

struct ReadMessagesResponse
{
    // Leaving the whole set out differs from a set whose flags are all false; operator== tells the
    // two apart.
    std::optional<ReadMessagesErrors> errors;
    bool ok = false;

    bool operator==(const ReadMessagesResponse &) const = default;
    static constexpr std::string_view kName = "ReadMessagesResponse";
    static constexpr auto kFields = std::tuple {
        field<&ReadMessagesResponse::errors>("errors", Optional),
        field<&ReadMessagesResponse::ok>("ok", Required),
    };
};

// A set with a single reason. It remains a record of its own so that the typing answer has the
// same errors and ok shape as the read answer.
struct TypingErrors
{
    std::optional<bool> mutualContactsRequired = false;

    bool operator==(const TypingErrors &) const = default;
    static constexpr std::string_view kName = "TypingErrors";
    static constexpr auto kFields = std::tuple {
        field<&TypingErrors::mutualContactsRequired>("mutualContactsRequired", Optional),
    };
};

struct TypingResponse
{
    // Check that this is present before reading the flag inside; ok can be false without it.
    std::optional<TypingErrors> errors;
    bool ok = false;

    bool operator==(const TypingResponse &) const = default;
    static constexpr std::string_view kName = "TypingResponse";
    static constexpr auto kFields = std::tuple {
        field<&TypingResponse::errors>("errors", Optional),
        field<&TypingResponse::ok>("ok", Required),
    };
};

using ChatSummaryBuilder = Builder<ChatSummary>;
using ChatListResponseBuilder = Builder<ChatListResponse>;
using ReadMessagesRequestBuilder = Builder<ReadMessagesRequest>;
using ReadMessagesErrorsBuilder = Builder<ReadMessagesErrors>;
using ReadMessagesResponseBuilder = Builder<ReadMessagesResponse>;
using TypingErrorsBuilder = Builder<TypingErrors>;
using TypingResponseBuilder = Builder<TypingResponse>;

} // namespace api
