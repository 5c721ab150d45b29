#include "features/chats/domain/call_history_record.h"

#include <gtest/gtest.h>

namespace chats {
namespace {

using std::chrono::milliseconds;

core::UtcTime at(const char *text)
{
    return core::UtcTime::parse(text);
}

CallHistoryRecord record(
    std::int64_t id, const char *started, std::string result = "completed", bool outgoing = false)
{
    CallHistoryRecord r;
    r.id = id;
    r.callId = "call-" + std::to_string(id);
    r.peerId = "peer";
    r.outgoing = outgoing;
    r.startedAt = at(started);
    r.endedAt = r.startedAt;
    r.result = std::move(result);
    return r;
}

chats::LocalMessage message(const char *id, const char *time)
{
    return chats::LocalMessage(
        chats::Json {{"id", id}, {"sender", "peer"}, {"text", "т"}, {"time", time}});
}

TEST(CallDuration, WritesMinutesUnderAnHourAndHoursFromThenOn)
{
    const struct
    {
        milliseconds duration;
        const char *text;
    } cases[] = {
        {milliseconds(0), "0:00"},
        {milliseconds(5'000), "0:05"},
        {milliseconds(59'900), "0:59"}, // whole seconds, never rounded up
        {milliseconds(65'000), "1:05"},
        {milliseconds(600'000), "10:00"},
        {milliseconds(760'000), "12:40"},
        {milliseconds(3'599'999), "59:59"},
        {milliseconds(3'600'000), "1:00:00"},
        {milliseconds(3'723'000), "1:02:03"},
        {milliseconds(21'600'000), "6:00:00"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(callDuration(c.duration), c.text);
    }
}

TEST(CallHistoryRecord, WordsEachResultAndDirectionAndShowsTheDurationOnlyOfAnAnsweredCall)
{
    const struct
    {
        const char *why;
        const char *result;
        bool outgoing;
        std::optional<const char *> accepted; // the call starts and ends at 10:00:00 + end below
        const char *ended;
        const char *text;
    } cases[] = {
        {"never answered", "completed", false, std::nullopt, "2026-01-01T10:01:00Z",
            "Входящий звонок"},
        {"answered for 65 s", "completed", true, "2026-01-01T10:00:10Z", "2026-01-01T10:01:15Z",
            "Исходящий звонок · 1:05"},
        {"a fraction of a second is cut", "completed", false, "2026-01-01T10:00:00Z",
            "2026-01-01T10:00:59.999Z", "Входящий звонок · 0:59"},
        {"ended before it was answered: 0:00", "completed", false, "2026-01-01T10:05:00Z",
            "2026-01-01T10:01:00Z", "Входящий звонок · 0:00"},
        {"seven hours are shown as six", "completed", false, "2026-01-01T10:00:00Z",
            "2026-01-01T17:00:00Z", "Входящий звонок · 6:00:00"},
        {"missed outgoing", "missed", true, std::nullopt, "2026-01-01T10:01:00Z",
            "Исходящий звонок без ответа"},
        {"missed incoming", "missed", false, std::nullopt, "2026-01-01T10:01:00Z",
            "Пропущенный звонок"},
        {"declined either way", "declined", true, std::nullopt, "2026-01-01T10:01:00Z",
            "Звонок отклонён"},
        {"busy", "busy", false, std::nullopt, "2026-01-01T10:01:00Z", "Собеседник занят"},
        {"interrupted shows no duration", "interrupted", false, "2026-01-01T10:00:00Z",
            "2026-01-01T10:01:00Z", "Звонок прерван"},
        {"failed after an answer shows one", "failed", true, "2026-01-01T10:00:00Z",
            "2026-01-01T10:01:00Z", "Звонок прерван · 1:00"},
        {"an unknown result is an ordinary call", "transferred", false, std::nullopt,
            "2026-01-01T10:01:00Z", "Входящий звонок"},
        {"results are compared exactly", "Missed", false, std::nullopt, "2026-01-01T10:01:00Z",
            "Входящий звонок"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        auto r = record(1, "2026-01-01T10:00:00Z", c.result, c.outgoing);
        if (c.accepted)
            r.acceptedAt = at(*c.accepted);
        r.endedAt = at(c.ended);
        EXPECT_EQ(r.text(), c.text);
    }
}

TEST(CallHistoryRecord, TimelineEntryNamesTheCallAndItsSenderByDirection)
{
    auto outgoing = record(7, "2026-01-01T10:00:00.5Z", "missed", true);
    outgoing.callId = "0b5f1f8e-2a7c-4c35-9a3e-0a7e5b7c2d11";
    const auto own = outgoing.message("me");
    EXPECT_EQ(own.map().dump(),
        chats::Json(
            {{"id", "call:0b5f1f8e-2a7c-4c35-9a3e-0a7e5b7c2d11"}, {"sender", "me"},
                {"text", "Исходящий звонок без ответа"}, {"time", "2026-01-01T10:00:00.500Z"},
                {"kind", "call"}, {"callHistoryId", 7}, {"callResult", "missed"},
                {"callRead", false}, {"callOutgoing", true}})
            .dump());
    auto incoming = outgoing;
    incoming.outgoing = false;
    incoming.read = true;
    const auto theirs = incoming.message("me");
    EXPECT_EQ(theirs.sender(), "peer");
    EXPECT_EQ(theirs.map()["callRead"], true);
    EXPECT_EQ(theirs.time(), outgoing.startedAt);
}

std::vector<std::string> ids(const std::vector<chats::LocalMessage> &timeline)
{
    std::vector<std::string> out;
    for (const auto &m : timeline)
        out.push_back(m.id());
    return out;
}

TEST(MergeCallHistory, PlacesEachCallBeforeTheFirstMessageAtOrAfterItsStart)
{
    const std::vector<chats::LocalMessage> messages = {message("m1", "2026-01-01T10:00:00Z"),
        message("m2", "2026-01-01T11:00:00Z"), message("m3", "2026-01-01T12:00:00Z")};
    const struct
    {
        const char *why;
        std::vector<chats::LocalMessage> messages;
        std::vector<CallHistoryRecord> records;
        std::vector<std::string> timeline;
    } cases[] = {
        {"no messages: the calls in time order", {},
            {record(2, "2026-01-01T11:00:00Z"), record(1, "2026-01-01T09:00:00Z")},
            {"call:call-1", "call:call-2"}},
        {"no calls: the messages unchanged", messages, {}, {"m1", "m2", "m3"}},
        {"a call at a message's instant comes first", messages, {record(1, "2026-01-01T11:00:00Z")},
            {"m1", "call:call-1", "m2", "m3"}},
        {"a microsecond later comes after", messages, {record(1, "2026-01-01T11:00:00.000001Z")},
            {"m1", "m2", "call:call-1", "m3"}},
        {"earlier than all and later than all", messages,
            {record(2, "2026-01-01T13:00:00Z"), record(1, "2026-01-01T08:00:00Z")},
            {"call:call-1", "m1", "m2", "m3", "call:call-2"}},
        // Instants, not texts: "+01:00" names 10:30 UTC.
        {"a zone offset is the same instant", messages, {record(1, "2026-01-01T11:30:00+01:00")},
            {"m1", "call:call-1", "m2", "m3"}},
        {"several calls between two messages keep time order", messages,
            {record(3, "2026-01-01T10:50:00Z"), record(2, "2026-01-01T10:10:00Z"),
                record(4, "2026-01-01T10:30:00Z")},
            {"m1", "call:call-2", "call:call-4", "call:call-3", "m2", "m3"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        const auto recordsBefore = c.records;
        EXPECT_EQ(ids(mergeCallHistory(c.messages, c.records, "me")), c.timeline);
        EXPECT_EQ(c.records, recordsBefore); // the inputs stay as they were
    }
}

} // namespace
} // namespace chats
