// The account's call history (/api/v1/calls/history...): a summary per peer, pages of one peer's
// calls, and the read mark.
#pragma once

#include "api/model/field.h"
#include "core/time/utc_time.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace api {

// One finished call with one peer.
struct CallHistoryItem
{
    std::int64_t id = 0; // the entry's number in the account's history
    std::string callId;
    std::string peerId;
    bool outgoing = false;
    core::UtcTime startedAt;
    std::optional<core::UtcTime> acceptedAt; // written as null for a call never answered
    core::UtcTime endedAt;
    // "missed", "declined", "busy", "failed", "interrupted" or any other text the server sends.
    std::string result;
    // Equality covers this flag, so two copies of one entry taken before and after it was marked
    // read compare unequal, although the id is the same.
    bool read = false;

    // Compares every member in declaration order. An absent acceptedAt equals only another absent
    // one, so an unanswered call differs from an answered one even when all else matches.
    bool operator==(const CallHistoryItem &) const = default;
    static constexpr std::string_view kName = "CallHistoryItem";
    // The list must stay below the data members: the initializer of a static member sees only what
    // the class has declared above it. A new member takes part in operator== at once, but it is
    // not described here until it gets its own entry.
    static constexpr auto kFields = std::tuple {
        field<&CallHistoryItem::id>("id", Required),
        field<&CallHistoryItem::callId>("callId", Required),
        field<&CallHistoryItem::peerId>("peerId", Required),
        field<&CallHistoryItem::outgoing>("outgoing", Required),
        field<&CallHistoryItem::startedAt>("startedAt", Required),
        field<&CallHistoryItem::acceptedAt>("acceptedAt", Nullable),
        field<&CallHistoryItem::endedAt>("endedAt", Required),
        field<&CallHistoryItem::result>("result", Required),
        field<&CallHistoryItem::read>("read", Required),
    };
};

// One page, newest first; nextCursor is what to send as `before` for the next one.
struct CallHistoryResponse
{
    std::vector<CallHistoryItem> calls;
    // Required, so the number is present on the last page too. hasMore is the field that says
    // whether another page exists; a cursor value alone does not.
    std::int64_t nextCursor = 0;
    bool hasMore = false;
    // Starts as false, so a response that nothing has filled in reads as a failure. This record
    // has no errors member to give a reason.
    bool ok = false;

    bool operator==(const CallHistoryResponse &) const = default;
    static constexpr std::string_view kName = "CallHistoryResponse";
    static constexpr auto kFields = std::tuple {
        field<&CallHistoryResponse::calls>("calls", Required),
        field<&CallHistoryResponse::nextCursor>("nextCursor", Required),
        field<&CallHistoryResponse::hasMore>("hasMore", Required),
        field<&CallHistoryResponse::ok>("ok", Required),
    };
};

// One peer's row in the per-peer overview. It holds a CallHistoryItem by value, so that type has
// to be complete above this one.
struct CallHistorySummary
{
    std::string peerId;
    std::int64_t unreadCount = 0;
    // A required plain integer, so "nothing unread" cannot be expressed by leaving it out.
    std::int64_t latestUnreadId = 0;
    // Required, so a summary without a call does not fit this record. The item has its own peerId,
    // and nothing here ties it to the peerId of the summary.
    CallHistoryItem lastCall;

    bool operator==(const CallHistorySummary &) const = default;
    static constexpr std::string_view kName = "CallHistorySummary";
    static constexpr auto kFields = std::tuple {
        field<&CallHistorySummary::peerId>("peerId", Required),
        field<&CallHistorySummary::unreadCount>("unreadCount", Required),
        field<&CallHistorySummary::latestUnreadId>("latestUnreadId", Required),
        field<&CallHistorySummary::lastCall>("lastCall", Required),
    };
};

struct CallHistoryMetadataResponse
{
    // Equality compares the summaries position by position, so the same peers in another order
    // make an unequal answer.
    std::vector<CallHistorySummary> chats;
    bool ok = false;

    bool operator==(const CallHistoryMetadataResponse &) const = default;
    static constexpr std::string_view kName = "CallHistoryMetadataResponse";
    static constexpr auto kFields = std::tuple {
        field<&CallHistoryMetadataResponse::chats>("chats", Required),
        field<&CallHistoryMetadataResponse::ok>("ok", Required),
    };
};

// Carries only the upper entry id; the body does not name a peer.
struct ReadCallHistoryRequest
{
    std::int64_t throughId = 0; // the largest entry id the open chat shows

    bool operator==(const ReadCallHistoryRequest &) const = default;
    static constexpr std::string_view kName = "ReadCallHistoryRequest";
    static constexpr auto kFields = std::tuple {
        field<&ReadCallHistoryRequest::throughId>("throughId", Required),
    };
};

struct ReadCallHistoryResponse
{
    bool ok = false;

    bool operator==(const ReadCallHistoryResponse &) const = default;
    static constexpr std::string_view kName = "ReadCallHistoryResponse";
    static constexpr auto kFields = std::tuple {
        field<&ReadCallHistoryResponse::ok>("ok", Required),
    };
};

using CallHistoryItemBuilder = Builder<CallHistoryItem>;
using CallHistoryResponseBuilder = Builder<CallHistoryResponse>;
using CallHistorySummaryBuilder = Builder<CallHistorySummary>;
using CallHistoryMetadataResponseBuilder = Builder<CallHistoryMetadataResponse>;
using ReadCallHistoryRequestBuilder = Builder<ReadCallHistoryRequest>;
using ReadCallHistoryResponseBuilder = Builder<ReadCallHistoryResponse>;

} // namespace api
