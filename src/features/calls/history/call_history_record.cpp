/*
 * Turns the server's call entries into plain records, words them, and weaves them into a chat's
 * timeline. A record's text joins its label with its duration, and message() wraps that text in a
 * chat message of kind "call". mergeCallHistory orders the records by start time and calls
 * message() for each as it walks the chat.
 */
#include "features/calls/history/call_history_record.h"

#include "api/model/calls_history.h"

#include <algorithm>
#include <cstdio>

namespace calls {

CallHistoryRecord CallHistoryRecord::from(const api::CallHistoryItem &item)
{
    // Filled by position, so this order must follow the struct's fields; swapping two strings
    // would still compile.
    return CallHistoryRecord {item.id, item.callId, item.peerId, item.outgoing, item.startedAt,
        item.acceptedAt, item.endedAt, item.result, item.read};
}

std::string CallHistoryRecord::label() const
{
    if (result == "missed")
        return outgoing ? "Исходящий звонок без ответа" : "Пропущенный звонок";
    if (result == "declined")
        return "Звонок отклонён";
    if (result == "busy")
        return "Собеседник занят";
    if (result == "failed" || result == "interrupted")
        return "Звонок прерван";
    // Any result not named above ends here, unknown ones included. Direction matters only here and
    // for "missed".
    return outgoing ? "Исходящий звонок" : "Входящий звонок";
}

std::optional<std::chrono::milliseconds> CallHistoryRecord::duration() const
{
    // An interrupted call has no duration even if it was accepted, while a "failed" one that was
    // accepted keeps it.
    if (!acceptedAt || result == "interrupted")
        return std::nullopt;
    // Microseconds to whole milliseconds, truncated; the clamp also guards the subtraction's
    // meaning against instants far apart.
    const auto micros = endedAt.microsecondsSinceEpoch() - acceptedAt->microsecondsSinceEpoch();
    // 1,999,999 microseconds become 1999 ms. An end before the acceptance gives 0, and anything
    // above six hours gives six hours.
    const auto millis = std::chrono::milliseconds(micros / 1000);
    return std::clamp(millis, std::chrono::milliseconds(0), kMaxDuration);
}

std::string CallHistoryRecord::text() const
{
    const auto length = duration();
    // An answered incoming call of 65 seconds reads "Входящий звонок · 1:05".
    return length ? label() + " · " + callDuration(*length) : label();
}

chats::LocalMessage CallHistoryRecord::message(const std::string &ownId) const
{
    chats::Json map = chats::Json::object();
    // Built from the call id, so the same call gets the same message id on every merge.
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

CallHistoryMetadata CallHistoryMetadata::from(const api::CallHistorySummary &summary)
{
    return CallHistoryMetadata {summary.peerId, summary.unreadCount,
        CallHistoryRecord::from(summary.lastCall), summary.latestUnreadId};
}

std::string callDuration(std::chrono::milliseconds duration)
{
    // Part seconds are cut off and negative values become 0: 59,999 ms gives "0:59", and 3,725,000
    // ms gives "1:02:05".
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

std::vector<chats::LocalMessage> mergeCallHistory(const std::vector<chats::LocalMessage> &messages,
    const std::vector<CallHistoryRecord> &records, const std::string &ownId)
{
    std::vector<const CallHistoryRecord *> sorted;
    sorted.reserve(records.size());
    for (const auto &record : records)
        sorted.push_back(&record);
    // Sorts pointers, so the records are neither copied nor moved. Calls that start at the same
    // instant keep the order they came in.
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
        // A call starting exactly at a message's time goes before it. With messages at 10:00 and
        // 10:10 and calls at 10:05 and 10:20, the result is 10:00, 10:05, 10:10, 10:20; the last
        // call comes from the loop after this one.
        for (; at && next != sorted.end() && (*next)->startedAt <= *at; ++next)
            timeline.push_back((*next)->message(ownId));
        timeline.push_back(message);
    }
    for (; next != sorted.end(); ++next)
        timeline.push_back((*next)->message(ownId));
    return timeline;
}

} // namespace calls
