#pragma once

// The app's side of the server's call history: one record per finished one-to-one call, its
// wording and duration, a peer's summary and a page of its history, and the merge of a peer's
// calls into a chat's timeline. Plain values and rules, kept with the chats that show them: the
// calls area's history client fills them in, and the chats know nothing of the calls area.

#include "api/model/calls_history.h"
#include "core/time/utc_time.h"
#include "features/chats/domain/chat_models.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace chats {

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
inline std::string callDuration(std::chrono::milliseconds duration);

// The chat's messages (ascending time) with each record's entry placed before the first message
// at or after the call's start; records later than every message come last.
inline std::vector<chats::LocalMessage> mergeCallHistory(
    const std::vector<chats::LocalMessage> &messages, const std::vector<CallHistoryRecord> &records,
    const std::string &ownId);

inline CallHistoryRecord CallHistoryRecord::from(const api::CallHistoryItem &item)
{
    return CallHistoryRecord {item.id, item.callId, item.peerId, item.outgoing, item.startedAt,
        item.acceptedAt, item.endedAt, item.result, item.read};
}

inline std::string CallHistoryRecord::label() const
{
    if (result == "missed")
        return outgoing ? "Исходящий звонок без ответа" : "Пропущенный звонок";
    if (result == "declined")
        return "Звонок отклонён";
    if (result == "busy")
        return "Собеседник занят";
    if (result == "failed" || result == "interrupted")
        return "Звонок прерван";
    return outgoing ? "Исходящий звонок" : "Входящий звонок";
}

inline std::optional<std::chrono::milliseconds> CallHistoryRecord::duration() const
{
    if (!acceptedAt || result == "interrupted")
        return std::nullopt;
    // Microseconds to whole milliseconds, truncated; the clamp also guards the subtraction's
    // meaning against instants far apart.
    const auto micros = endedAt.microsecondsSinceEpoch() - acceptedAt->microsecondsSinceEpoch();
    const auto millis = std::chrono::milliseconds(micros / 1000);
    return std::clamp(millis, std::chrono::milliseconds(0), kMaxDuration);
}

inline std::string CallHistoryRecord::text() const
{
    const auto length = duration();
    return length ? label() + " · " + callDuration(*length) : label();
}

inline chats::LocalMessage CallHistoryRecord::message(const std::string &ownId) const
{
    chats::Json map = chats::Json::object();
    map["id"] = "call:" + callId;
    map["sender"] = outgoing ? ownId : peerId;
    map["text"] = text();
    map["time"] = startedAt.toIso8601();
    map["kind"] = "call";
    map["callHistoryId"] = id;
    map["callResult"] = result;
    map["callRead"] = read;
    map["callOutgoing"] = outgoing;
    return chats::LocalMessage(std::move(map));
}

inline CallHistoryMetadata CallHistoryMetadata::from(const api::CallHistorySummary &summary)
{
    return CallHistoryMetadata {summary.peerId, summary.unreadCount,
        CallHistoryRecord::from(summary.lastCall), summary.latestUnreadId};
}

inline std::string callDuration(std::chrono::milliseconds duration)
{
    const auto total = std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::seconds>(duration).count());
    const auto seconds = total % 60;
    const auto minutes = total / 60;
    char text[48];
    if (total < 3600)
        std::snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(minutes),
            static_cast<long long>(seconds));
    else
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(total / 3600),
            static_cast<long long>(minutes % 60), static_cast<long long>(seconds));
    return text;
}

inline std::vector<chats::LocalMessage> mergeCallHistory(
    const std::vector<chats::LocalMessage> &messages, const std::vector<CallHistoryRecord> &records,
    const std::string &ownId)
{
    std::vector<const CallHistoryRecord *> sorted;
    sorted.reserve(records.size());
    for (const auto &record : records)
        sorted.push_back(&record);
    std::stable_sort(sorted.begin(), sorted.end(),
        [](const auto *a, const auto *b) { return a->startedAt < b->startedAt; });
    std::vector<chats::LocalMessage> timeline;
    timeline.reserve(messages.size() + sorted.size());
    auto next = sorted.begin();
    for (const auto &message : messages) {
        std::optional<core::UtcTime> at;
        try {
            at = message.time();
        } catch (const core::FormatError &) {
            // A message without a readable time places no call; it keeps its own place.
        }
        for (; at && next != sorted.end() && (*next)->startedAt <= *at; ++next)
            timeline.push_back((*next)->message(ownId));
        timeline.push_back(message);
    }
    for (; next != sorted.end(); ++next)
        timeline.push_back((*next)->message(ownId));
    return timeline;
}

} // namespace chats
