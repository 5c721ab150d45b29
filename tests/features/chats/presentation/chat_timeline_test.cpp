/*
 * Checks how a list of stored messages, emergency alerts and a read position become one ordered
 * timeline of dividers, notices, alerts and message runs, and how dates and times are worded. Test
 * rows are written in local wall-clock time, turned into stored UTC by the helpers, passed to
 * buildTimeline, and flattened by describe into a short string to compare. Because input and
 * expected days are both local, the rows do not name a time zone. The label tests pass in their
 * own "now", so the results do not depend on the day they run.
 */
#include "features/chats/presentation/chat_timeline.h"
#include "features/chats/presentation/chat_timeline_model.h"

#include <QTimeZone>
#include <gtest/gtest.h>

using namespace chats;

namespace {

const std::string kPeer = "peer";
const std::string kMe = "me";

// A local wall-clock time on a fixed day, as the stored UTC text.
QDateTime at(int day, int hour, int minute, int second = 0)
{
    return QDateTime(QDate(2026, 3, day), QTime(hour, minute, second));
}

// Message times travel as ISO text in UTC with milliseconds, so a row also exercises the parsing
// of the stored string and its way back to local time.
std::string iso(const QDateTime &local)
{
    return local.toUTC().toString(Qt::ISODateWithMs).toStdString();
}

// Alerts and the label functions take a time value instead of text, so this goes through epoch
// milliseconds and skips the parsing that iso leads to.
core::UtcTime utc(const QDateTime &local)
{
    return core::UtcTime::fromMilliseconds(local.toMSecsSinceEpoch());
}

struct Msg
{
    // The defaults let a row stop after the time for a pending message, or after the sequence for
    // an ordinary one.
    Msg(std::string id_, std::string sender_, QDateTime time_, std::int64_t sequence_ = 0,
        std::string kind_ = {})
        : id(std::move(id_))
        , sender(std::move(sender_))
        , time(std::move(time_))
        , sequence(sequence_)
        , kind(std::move(kind_))
    { }
    std::string id;
    std::string sender;
    QDateTime time;
    std::int64_t sequence = 0; // 0: pending
    std::string kind;
};

LocalMessage make(const Msg &m)
{
    Json map {{"id", m.id}, {"sender", m.sender}, {"text", "t " + m.id}, {"time", iso(m.time)}};
    // A message carries either a sequence or the pending mark, not both: sequence 0 in a row gives
    // pending = true and no "sequence" key at all.
    if (m.sequence > 0)
        map["sequence"] = m.sequence;
    else
        map["pending"] = true;
    // The key is left out for ordinary messages, so they are stored without a kind instead of with
    // an empty one.
    if (!m.kind.empty())
        map["kind"] = m.kind;
    return LocalMessage(map);
}

// "|" day divider, "*" unread divider, "!id" alert, "~id" notice; a message is its id with ">"
// in front when outgoing and "[" / "]" when it opens / closes its run.
std::string describe(const std::vector<TimelineItem> &items)
{
    std::string out;
    for (const auto &item : items) {
        if (!out.empty())
            out += ' ';
        if (std::holds_alternative<DayDivider>(item)) {
            out += '|';
        } else if (std::holds_alternative<UnreadDivider>(item)) {
            out += '*';
        } else if (const auto *alert = std::get_if<EmergencyEntry>(&item)) {
            out += '!' + alert->alert.id;
        } else if (const auto *notice = std::get_if<TimelineNotice>(&item)) {
            out += '~' + notice->message.id();
        } else {
            // Reached only when the four other kinds were ruled out; std::get throws if the item
            // holds something else, so a new item kind fails the test instead of being printed as
            // a message.
            const auto &entry = std::get<MessageEntry>(item);
            out += std::string(entry.outgoing ? ">" : "") + (entry.firstInGroup ? "[" : "")
                + entry.message.id() + (entry.lastInGroup ? "]" : "");
        }
    }
    return out;
}

// The first time is when the alert was accepted, the second when it was received. The order
// matters, since a row below gives them different values to show which one places the alert.
TimelineAlert alert(const std::string &id, const QDateTime &accepted, const QDateTime &received)
{
    return TimelineAlert {id, kPeer, utc(accepted), utc(received), {}};
}

} // namespace

// Runs, dividers and alerts over small message lists; each row is one rule at its edge.
TEST(ChatTimelineTest, GroupsRunsAndPlacesDividersAndAlerts)
{
    struct Case
    {
        const char *name;
        std::vector<Msg> messages;
        std::vector<TimelineAlert> alerts;
        // The sequence read so far. The divider goes before the first peer message above it: with
        // 4, own message b at 5 is passed over and the divider lands before c at 6.
        std::optional<std::int64_t> unreadAfter;
        std::string expected;
    };
    // Rows come in pairs around a limit where there is one: 12:00:00 to 12:05:00 is 300 s and
    // joins, one second more splits. The midnight row is only 10 s apart, so the change of day
    // alone splits it. Where two alerts appear, they are listed latest first, so the expected
    // order also proves sorting. Pending p at 12:01 still follows alerts of 13:00 and 14:00,
    // because unsent messages stay at the end.
    const std::vector<Case> cases {
        {"300 s apart joins", {{"a", kPeer, at(10, 12, 0), 1}, {"b", kPeer, at(10, 12, 5), 2}}, {},
            {}, "| [a b]"},
        {"301 s apart splits", {{"a", kPeer, at(10, 12, 0), 1}, {"b", kPeer, at(10, 12, 5, 1), 2}},
            {}, {}, "| [a] [b]"},
        {"midnight splits", {{"a", kPeer, at(10, 23, 59, 55), 1}, {"b", kPeer, at(11, 0, 0, 5), 2}},
            {}, {}, "| [a] | [b]"},
        {"sender change splits",
            {{"a", kPeer, at(10, 12, 0), 1}, {"b", kMe, at(10, 12, 1), 2},
                {"c", kMe, at(10, 12, 2), 3}},
            {}, {}, "| [a] >[b >c]"},
        {"run of three",
            {{"a", kMe, at(10, 12, 0), 1}, {"b", kMe, at(10, 12, 1), 2},
                {"c", kMe, at(10, 12, 2), 3}},
            {}, {}, "| >[a >b >c]"},
        {"notice cuts the run",
            {{"a", kPeer, at(10, 12, 0), 1}, {"n", kPeer, at(10, 12, 1), 2, "timer"},
                {"b", kPeer, at(10, 12, 2), 3}},
            {}, {}, "| [a] ~n [b]"},
        {"unread divider cuts the run",
            {{"a", kPeer, at(10, 12, 0), 4}, {"b", kMe, at(10, 12, 1), 5},
                {"c", kPeer, at(10, 12, 2), 6}, {"d", kPeer, at(10, 12, 3), 7}},
            {}, 4, "| [a] >[b] * [c d]"},
        {"no peer message above the read position",
            {{"a", kPeer, at(10, 12, 0), 4}, {"b", kMe, at(10, 12, 1), 5}}, {}, 4, "| [a] >[b]"},
        {"no unread position", {{"a", kPeer, at(10, 12, 0), 4}}, {}, {}, "| [a]"},
        {"alert between two messages cuts the run",
            {{"a", kPeer, at(10, 12, 0), 1}, {"b", kPeer, at(10, 12, 2), 2}},
            {alert("x", at(10, 12, 1), at(10, 12, 1))}, {}, "| [a] !x [b]"},
        {"alert at a message's time comes first", {{"a", kPeer, at(10, 12, 0), 1}},
            {alert("x", at(10, 12, 0), at(10, 12, 3))}, {}, "| !x [a]"},
        {"late alerts precede pending messages",
            {{"a", kMe, at(10, 12, 0), 1}, {"p", kMe, at(10, 12, 1)}},
            {alert("y", at(10, 14, 0), at(10, 14, 0)), alert("x", at(10, 13, 0), at(10, 13, 0))},
            {}, "| >[a] !x !y >[p]"},
        {"alerts alone, a divider per day", {},
            {alert("y", at(11, 9, 0), at(11, 9, 0)), alert("x", at(10, 9, 0), at(10, 9, 0))}, {},
            "| !x | !y"},
        {"alert uses the earlier of its two times", {{"a", kPeer, at(10, 12, 0), 1}},
            {alert("x", at(10, 13, 0), at(10, 11, 0))}, {}, "| !x [a]"},
    };
    for (const auto &c : cases) {
        std::vector<LocalMessage> messages;
        for (const auto &m : c.messages)
            messages.push_back(make(m));
        EXPECT_EQ(describe(buildTimeline(messages, c.alerts, kPeer, c.unreadAfter)), c.expected)
            << c.name;
    }
}

// A stored time that cannot be read is drawn with a placeholder and joins nothing.
TEST(ChatTimelineTest, UnreadableTimeIsShownWithAPlaceholder)
{
    // Message b has text that is no date and c has no time at all; both have sequences, which keep
    // them in place between a and d.
    std::vector<LocalMessage> messages {make({"a", kPeer, at(10, 12, 0), 1}),
        LocalMessage(Json {
            {"id", "b"}, {"sender", kPeer}, {"text", "x"}, {"time", "вчера"}, {"sequence", 2}}),
        LocalMessage(Json {{"id", "c"}, {"sender", kPeer}, {"text", "x"}, {"sequence", 3}}),
        make({"d", kPeer, at(10, 12, 1), 4})};
    // With read position 1 the unread divider falls before b, whose sequence is 2, so an
    // unreadable time does not stop a message from counting as unread.
    const auto items
        = buildTimeline(messages, {alert("x", at(10, 13, 0), at(10, 13, 0))}, kPeer, 1);
    // Message d is only 60 s after a and from the same sender, yet opens its own run because b and
    // c stand between them. No second day divider appears around the unreadable times.
    EXPECT_EQ(describe(items), "| [a] * [b] [c] [d] !x");
    EXPECT_EQ(messageTime(messages[1]), "--:--");
    EXPECT_EQ(messageTime(messages[2]), "--:--");

    // The model must give the same placeholder through its time role, so a view does not show an
    // empty or invalid time.
    ChatTimelineModel model;
    model.setTimeline(items, {});
    EXPECT_EQ(
        model.data(model.index(model.rowOf("b")), ChatTimelineModel::TimeRole).toString(), "--:--");
}

TEST(ChatTimelineTest, LabelsDaysAndTimes)
{
    const QDateTime newYear(QDate(2027, 1, 1), QTime(10, 0));
    struct DayCase
    {
        QDate date;
        const char *expected;
    };
    // 31 December is "yesterday" although the year differs, so the nearby-day check comes before
    // the year check. The year is written only when it is not the current one, which also holds
    // for a later date such as 5 March 2027.
    for (const auto &c : std::vector<DayCase> {{QDate(2027, 1, 1), "Сегодня"},
             {QDate(2026, 12, 31), "Вчера"}, {QDate(2026, 12, 30), "30 декабря 2026"},
             {QDate(2027, 3, 5), "5 марта"}, {QDate(2023, 5, 9), "9 мая 2023"}})
        EXPECT_EQ(dayLabel(c.date, newYear), QString::fromUtf8(c.expected)) << c.expected;

    EXPECT_EQ(messageTime(utc(QDateTime(QDate(2026, 3, 1), QTime(9, 5)))), "09:05");
    EXPECT_EQ(messageTime(utc(QDateTime(QDate(2026, 3, 1), QTime(23, 59)))), "23:59");

    // Wednesday 10 March 2027.
    const QDateTime now(QDate(2027, 3, 10), QTime(12, 0));
    struct PreviewCase
    {
        QDateTime time;
        const char *expected;
    };
    // Distance is counted in calendar days: 4 March is six days back and gets a weekday, while 3
    // March at 23:59 is seven days back and gets a date, though fewer than 168 hours have passed.
    // Tomorrow, 11 March, also gets its weekday.
    for (const auto &c :
        std::vector<PreviewCase> {{QDateTime(QDate(2027, 3, 10), QTime(8, 7)), "08:07"},
            {QDateTime(QDate(2027, 3, 4), QTime(8, 0)), "чт"},
            {QDateTime(QDate(2027, 3, 3), QTime(23, 59)), "03.03"},
            {QDateTime(QDate(2027, 3, 11), QTime(8, 0)), "чт"},
            {QDateTime(QDate(2026, 12, 30), QTime(8, 0)), "30.12.26"},
            {QDateTime(QDate(2027, 3, 9), QTime(0, 0)), "вт"}})
        EXPECT_EQ(previewTime(utc(c.time), now), QString::fromUtf8(c.expected)) << c.expected;
    // Seven days back in another year keeps the year digits.
    EXPECT_EQ(previewTime(utc(QDateTime(QDate(2026, 12, 31), QTime(8, 0))),
                  QDateTime(QDate(2027, 1, 7), QTime(8, 0))),
        "31.12.26");
}
