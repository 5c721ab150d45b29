#pragma once

// The app's side of the server's call history: one record per finished one-to-one call, its
// wording and duration, a peer's summary and a page of its history, and the merge of a peer's
// calls into a chat's timeline. Plain values and rules; the client lives beside it.

#include "core/time/utc_time.h"
#include "features/chats/domain/chat_models.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace api {
struct CallHistoryItem;
struct CallHistorySummary;
} // namespace api

namespace calls {

struct CallHistoryRecord
{
    // The longest duration an entry shows: a longer one is a clock fault, not a call.
    static constexpr std::chrono::milliseconds kMaxDuration {6 * 3600 * 1000};

    std::int64_t id = 0;
    std::string callId;
    std::string peerId;
    bool outgoing = false;
    core::UtcTime startedAt;
    std::optional<core::UtcTime> acceptedAt;
    core::UtcTime endedAt;
    std::string result;
    bool read = false;

    static CallHistoryRecord from(const api::CallHistoryItem &item);

    std::string label() const;
    // None for a call never answered or cut off before it began.
    std::optional<std::chrono::milliseconds> duration() const;
    // The label, and " · " with the duration when there is one.
    std::string text() const;
    // The call's entry in the chat timeline; `ownId` is the sender of an outgoing call.
    chats::LocalMessage message(const std::string &ownId) const;

    bool operator==(const CallHistoryRecord &) const = default;
};

// One peer's call history in brief.
struct CallHistoryMetadata
{
    std::string peerId;
    std::int64_t unreadCount = 0;
    CallHistoryRecord lastCall;
    std::int64_t latestUnreadId = 0;

    static CallHistoryMetadata from(const api::CallHistorySummary &summary);
    bool operator==(const CallHistoryMetadata &) const = default;
};

// One page of a peer's history, in the server's order.
struct CallHistoryPage
{
    std::vector<CallHistoryRecord> records;
    std::int64_t nextCursor = 0;
    bool hasMore = false;
};

// "m:ss" below an hour, "h:mm:ss" from then on.
std::string callDuration(std::chrono::milliseconds duration);

// The chat's messages (ascending time) with each record's entry placed before the first message
// at or after the call's start; records later than every message come last.
std::vector<chats::LocalMessage> mergeCallHistory(const std::vector<chats::LocalMessage> &messages,
    const std::vector<CallHistoryRecord> &records, const std::string &ownId);

} // namespace calls
