// The timeline model over a changing view: each change reaches the view as inserts, removals and
// changes of exactly the rows concerned, never a reset, and the rows always equal the full layout.
#include "features/chats/presentation/chat_screen_rules.h"
#include "features/chats/presentation/chat_timeline.h"
#include "features/chats/presentation/chat_timeline_model.h"
#include "local_zone.h"
#include "presentation/timeline_message.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <span>

using namespace chats;

namespace {

const std::string kPeer = "peer";
const std::string kMe = "me";

QDateTime at(int day, int hour, int minute)
{
    return QDateTime(QDate(2026, 3, day), QTime(hour, minute));
}

Json message(
    const std::string &id, const std::string &sender, const QDateTime &local, std::int64_t sequence)
{
    return test::timelineMessage(id, sender, local, "t " + id, sequence);
}

// A chat as the view holds it, changed in place by each case.
using Chat = std::vector<Json>;

Json &byId(Chat &chat, const std::string &id)
{
    for (auto &m : chat) {
        if (m["id"] == id)
            return m;
    }
    throw std::logic_error("no message " + id);
}

// Rows as "| [a b] * [>c]": "|" day, "*" unread divider, ">" outgoing, "[" / "]" run ends.
std::string describe(const ChatTimelineModel &model)
{
    std::string out;
    for (int r = 0; r < model.size(); ++r) {
        const auto &item = model.item(r);
        if (!out.empty())
            out += ' ';
        if (std::holds_alternative<DayDivider>(item))
            out += '|';
        else if (std::holds_alternative<UnreadDivider>(item))
            out += '*';
        else if (const auto *notice = std::get_if<TimelineNotice>(&item))
            out += '~' + notice->message.id();
        else if (const auto *alert = std::get_if<EmergencyEntry>(&item))
            out += '!' + alert->alert.id;
        else if (const auto *entry = std::get_if<MessageEntry>(&item))
            out += std::string(entry->firstInGroup ? "[" : "") + (entry->outgoing ? ">" : "")
                + entry->message.id() + (entry->lastInGroup ? "]" : "");
    }
    return out;
}

// The model under QAbstractItemModelTester from before its first row, with every row signal
// written down as "+2..3" (inserted), "-2..2" (removed), "~4..4" (changed), "reset".
class Recorded
{
public:
    Recorded()
        : tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal)
        , resets(&model, &QAbstractItemModel::modelReset)
        , layouts(&model, &QAbstractItemModel::layoutChanged)
    {
        QObject::connect(&model, &QAbstractItemModel::rowsInserted, &model,
            [this](const QModelIndex &, int first, int last) { note('+', first, last); });
        QObject::connect(&model, &QAbstractItemModel::rowsRemoved, &model,
            [this](const QModelIndex &, int first, int last) { note('-', first, last); });
        QObject::connect(&model, &QAbstractItemModel::dataChanged, &model,
            [this](const QModelIndex &from, const QModelIndex &to, const QList<int> &changed) {
                note('~', from.row(), to.row());
                roles = changed;
            });
        ChatTimelineModel::Inputs in;
        in.peerId = kPeer;
        in.statusOf = [this](const LocalMessage &m) -> std::optional<MessageStatus> {
            return receipts.status(m);
        };
        model.setInputs(in);
    }

    void show(const Chat &chat, std::optional<std::int64_t> unreadAfter = std::nullopt,
        bool reading = false)
    {
        messages.clear();
        for (const auto &map : chat)
            messages.emplace_back(map);
        std::vector<const LocalMessage *> shown;
        for (const auto &m : messages)
            shown.push_back(&m);
        model.showMessages(shown, unreadAfter, reading);
    }
    // The same as a view whose unchanged messages are the values handed out before, as the
    // vault hands them out again: those are taken as they are.
    void showAsView(const Chat &chat, std::optional<std::int64_t> unreadAfter = std::nullopt,
        bool reading = false)
    {
        ChatView view;
        for (const auto &map : chat) {
            const auto same = std::find_if(
                held.begin(), held.end(), [&](const LocalMessage &m) { return m.map() == map; });
            view.messages.push_back(same == held.end() ? LocalMessage(map) : *same);
        }
        held = view.messages;
        model.showView(view, unreadAfter, reading);
    }
    // The signals since the last call.
    std::string take() { return std::exchange(log, std::string()); }
    QString role(const std::string &id, int role) const
    {
        return model.data(model.index(model.rowOf(QString::fromStdString(id))), role).toString();
    }

    ChatTimelineModel model;
    QAbstractItemModelTester tester;
    QSignalSpy resets;
    QSignalSpy layouts;
    ChatView receipts;
    QList<int> roles;

private:
    void note(char kind, int first, int last)
    {
        log += (log.empty() ? "" : " ") + std::string(1, kind) + std::to_string(first) + ".."
            + std::to_string(last);
    }

    std::vector<LocalMessage> messages;
    std::vector<LocalMessage> held;
    std::string log;
};

} // namespace

TEST(ChatTimelineModelTest, AChangeOfTheViewSignalsOnlyTheRowsItConcerns)
{
    // Day 10: a, b, c of the peer a minute apart, then own m (still pending) at 12:10.
    const Chat base {message("a", kPeer, at(10, 12, 0), 1), message("b", kPeer, at(10, 12, 1), 2),
        message("c", kPeer, at(10, 12, 2), 3), message("m", kMe, at(10, 12, 10), 0)};
    const struct
    {
        const char *why;
        std::function<void(Chat &)> change;
        const char *emitted;
        const char *rows;
    } cases[] = {
        {"unchanged view", [](Chat &) {}, "", "| [a b c] [>m]"},
        {"a new own message continues the run",
            [](Chat &c) { c.push_back(message("n", kMe, at(10, 12, 11), 0)); }, "~4..4 +5..5",
            "| [a b c] [>m >n]"},
        {"a new message on the next day brings its divider",
            [](Chat &c) { c.push_back(message("n", kPeer, at(11, 8, 0), 5)); }, "+5..6",
            "| [a b c] [>m] | [n]"},
        {"a pending message is sent",
            [](Chat &c) {
                auto &m = byId(c, "m");
                m.erase("pending");
                m["sequence"] = 4;
            },
            "~4..4", "| [a b c] [>m]"},
        {"an edit",
            [](Chat &c) {
                byId(c, "b")["text"] = "исправлено";
                byId(c, "b")["edited"] = true;
            },
            "~2..2", "| [a b c] [>m]"},
        {"a reaction",
            [](Chat &c) {
                byId(c, "b")["reactions"] = Json {{kMe, "👍"}};
            },
            "~2..2", "| [a b c] [>m]"},
        {"a deletion inside a run", [](Chat &c) { c.erase(c.begin() + 1); }, "-2..2",
            "| [a c] [>m]"},
        {"the run's last message deleted", [](Chat &c) { c.erase(c.begin() + 2); }, "~2..2 -3..3",
            "| [a b] [>m]"},
        {"the server's order changed",
            [](Chat &c) {
                byId(c, "b")["sequence"] = 4;
                std::swap(c[1], c[2]);
            },
            "-2..2 ~2..2 +3..3", "| [a c b] [>m]"},
        {"a message expired", [](Chat &c) { c.erase(c.begin()); }, "-1..1 ~1..1", "| [b c] [>m]"},
        {"an older page prepended",
            [](Chat &c) {
                c.insert(c.begin(),
                    {message("o1", kPeer, at(9, 20, 0), 1),
                        message("o2", kPeer, at(10, 11, 59), 1)});
            },
            "+0..1 +3..3 ~4..4", "| [o1] | [o2 a b c] [>m]"},
    };
    for (const bool asView : {false, true}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.why) + (asView ? ", as a view" : ""));
            Recorded r;
            const auto show = [&](const Chat &chat) { asView ? r.showAsView(chat) : r.show(chat); };
            show(base);
            r.take();
            Chat next = base;
            c.change(next);
            show(next);
            EXPECT_EQ(r.take(), c.emitted);
            EXPECT_EQ(describe(r.model), c.rows);
            EXPECT_EQ(r.resets.count(), 0);
            EXPECT_EQ(r.layouts.count(), 0);

            // The same rows as a full build of the new list.
            std::vector<LocalMessage> messages;
            for (const auto &map : next)
                messages.emplace_back(map);
            ChatTimelineModel whole;
            whole.setTimeline(buildTimeline(messages, {}, kPeer, std::nullopt), {});
            EXPECT_EQ(describe(r.model), describe(whole));
        }
    }
}

TimelineAlert alertAt(const std::string &id, const QDateTime &local)
{
    const auto time = core::UtcTime::fromMicroseconds(local.toMSecsSinceEpoch() * 1000);
    return {id, kPeer, time, time, "позвони маме"};
}

// An alert that comes, goes or is passed by new messages touches only the rows around it.
TEST(ChatTimelineModelTest, AlertsChangeOnlyTheRowsAroundThem)
{
    const Chat base {message("a", kPeer, at(10, 12, 0), 1), message("b", kPeer, at(10, 12, 1), 2),
        message("c", kPeer, at(10, 12, 2), 3), message("m", kMe, at(10, 12, 10), 0)};
    const struct
    {
        const char *why;
        std::vector<TimelineAlert> alerts;
        std::function<void(Chat &)> change;
        const char *emitted;
        const char *rows;
    } cases[] = {
        {"at a message's time it cuts the run before that message", {alertAt("x", at(10, 12, 1))},
            [](Chat &) {}, "~1..1 +2..2 ~3..3", "| [a] !x [b c] [>m]"},
        {"later than every sent message it precedes the pending one",
            {alertAt("x", at(10, 12, 30))}, [](Chat &) {}, "+4..4", "| [a b c] !x [>m]"},
        {"before every message it brings its own day", {alertAt("x", at(9, 23, 0))}, [](Chat &) {},
            "+0..1", "| !x | [a b c] [>m]"},
        {"a new own message after it leaves it alone", {alertAt("x", at(10, 12, 30))},
            [](Chat &c) { c.push_back(message("n", kMe, at(10, 12, 11), 0)); }, "~5..5 +6..6",
            "| [a b c] !x [>m >n]"},
        {"a pending message sent before it lets it stand last", {alertAt("x", at(10, 12, 30))},
            [](Chat &c) {
                auto &m = byId(c, "m");
                m.erase("pending");
                m["sequence"] = 4;
                m["time"] = at(10, 12, 20).toUTC().toString(Qt::ISODateWithMs).toStdString();
            },
            "-4..4 ~4..4 +5..5", "| [a b c] [>m] !x"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        Recorded r;
        r.showAsView(base);
        r.take();
        r.model.setAlerts(c.alerts);
        const auto placed = r.take();
        Chat next = base;
        c.change(next);
        r.showAsView(next);
        // What the alerts did, or else what the change did with them in place.
        EXPECT_EQ(next == base ? placed : r.take(), c.emitted);
        EXPECT_EQ(describe(r.model), c.rows);
        EXPECT_EQ(r.resets.count(), 0);

        std::vector<LocalMessage> messages;
        for (const auto &map : next)
            messages.emplace_back(map);
        ChatTimelineModel whole;
        whole.setTimeline(buildTimeline(messages, c.alerts, kPeer, std::nullopt), {});
        EXPECT_EQ(describe(r.model), describe(whole));

        // Gone again: the rows of the messages alone.
        r.model.setAlerts({});
        whole.setTimeline(buildTimeline(messages, {}, kPeer, std::nullopt), {});
        EXPECT_EQ(describe(r.model), describe(whole));
    }
}

// The divider marks what came while the chat was not being read, and stays where it is.
TEST(ChatTimelineModelTest, TheUnreadDividerMarksOnlyWhatCameWhileNotRead)
{
    const Chat base {message("a", kPeer, at(10, 12, 0), 1), message("b", kPeer, at(10, 12, 30), 2)};
    const struct
    {
        const char *why;
        std::int64_t readAtOpen;
        std::vector<bool> reading; // one new message of the peer per step, 30 minutes apart
        const char *rows;
    } cases[] = {
        {"nothing unread at open, read as it comes", 2, {true, true}, "| [a] [b] [c] [d]"},
        {"unread at open stays marked while reading", 1, {true, true}, "| [a] * [b] [c] [d]"},
        {"arrived while away", 2, {true, false, true}, "| [a] [b] [c] * [d] [e]"},
        {"the divider does not move once shown", 2, {false, false}, "| [a] [b] * [c] [d]"},
    };
    for (const bool asView : {false, true}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.why) + (asView ? ", as a view" : ""));
            Recorded r;
            const auto show = [&](const Chat &chat, bool reading) {
                asView ? r.showAsView(chat, c.readAtOpen, reading)
                       : r.show(chat, c.readAtOpen, reading);
            };
            show(base, true);
            Chat chat = base;
            std::string id = "c";
            for (const bool reading : c.reading) {
                chat.push_back(message(id, kPeer, at(10, 13 + static_cast<int>(chat.size()) - 2, 0),
                    static_cast<int>(chat.size()) + 1));
                show(chat, reading);
                id[0] = static_cast<char>(id[0] + 1);
            }
            EXPECT_EQ(describe(r.model), c.rows);
            EXPECT_EQ(r.resets.count(), 0);
        }
    }
}

TEST(ChatTimelineModelTest, ReceiptsSelectionHighlightAndSearchChangeTheirRowsOnly)
{
    Recorded r;
    r.show({message("a", kPeer, at(10, 12, 0), 1), message("m1", kMe, at(10, 12, 1), 2),
        message("m2", kMe, at(10, 12, 2), 3), message("b", kPeer, at(10, 12, 3), 4)});
    r.take();
    EXPECT_EQ(r.role("m1", ChatTimelineModel::StatusRole), "sent");

    const QList<int> status {ChatTimelineModel::StatusRole, ChatTimelineModel::StatusLabelRole};
    const struct
    {
        const char *why;
        std::function<void(Recorded &)> change;
        const char *emitted;
        QList<int> roles;
    } cases[] = {
        {"delivered up to m1",
            [](Recorded &r) {
                r.receipts.delivered = 2;
                r.model.statusesChanged(0, 2);
            },
            "~2..2", status},
        {"delivered and read up to m2",
            [](Recorded &r) {
                r.receipts.delivered = 3;
                r.receipts.read = 3;
                r.model.statusesChanged(2, 3);
                r.model.statusesChanged(0, 3);
            },
            "~3..3 ~2..3", status},
        {"a selection of two",
            [](Recorded &r) {
                r.model.setSelected({"a", "b"});
            },
            "~1..1 ~4..4", {ChatTimelineModel::SelectedRole}},
        {"one of them unselected", [](Recorded &r) { r.model.setSelected({"a"}); }, "~4..4",
            {ChatTimelineModel::SelectedRole}},
        {"a highlight", [](Recorded &r) { r.model.setHighlighted("m2"); }, "~3..3",
            {ChatTimelineModel::HighlightedRole}},
        {"the highlight moves", [](Recorded &r) { r.model.setHighlighted("a"); }, "~1..1 ~3..3",
            {ChatTimelineModel::HighlightedRole}},
        {"a search query", [](Recorded &r) { r.model.setQuery("t"); }, "~1..4",
            {ChatTimelineModel::RichTextRole}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        c.change(r);
        EXPECT_EQ(r.take(), c.emitted);
        EXPECT_EQ(r.roles, c.roles);
    }
    EXPECT_EQ(r.role("m1", ChatTimelineModel::StatusRole), "read");
    EXPECT_EQ(r.role("m2", ChatTimelineModel::StatusLabelRole), "Прочитано");
    EXPECT_EQ(r.resets.count(), 0);
}

// A reply's quote follows the quoted message: its edit redraws the reply's quote too.
TEST(ChatTimelineModelTest, AnEditOfAQuotedMessageRedrawsItsQuotes)
{
    Recorded r;
    Chat chat {message("a", kPeer, at(10, 12, 0), 1), message("x", kPeer, at(10, 12, 1), 2),
        message("r", kMe, at(10, 12, 2), 3)};
    chat[2]["replyTo"] = "a";
    r.show(chat);
    r.take();
    byId(chat, "a")["text"] = "исправлено";
    r.show(chat);
    EXPECT_EQ(r.take(), "~1..1 ~3..3");
    EXPECT_TRUE(r.roles.contains(ChatTimelineModel::QuoteTextRole));
}

// The screen's tally, kept from what each view changed, answers as the passes over the whole
// view do after every kind of change.
TEST(ChatTimelineModelTest, TheTallyFollowsEveryChangeOfTheView)
{
    Chat chat {message("a", kPeer, at(10, 12, 0), 1), message("b", kMe, at(10, 12, 1), 2),
        message("c", kPeer, at(10, 12, 2), 3)};
    const struct
    {
        const char *why;
        std::function<void(Chat &)> change;
    } steps[] = {
        {"a new message of the peer",
            [](Chat &c) { c.push_back(message("d", kPeer, at(10, 12, 3), 4)); }},
        {"a paused message waits",
            [](Chat &c) {
                auto m = message("p", kMe, at(10, 12, 4), 0);
                m["paused"] = true;
                c.push_back(m);
            }},
        {"it is sent",
            [](Chat &c) {
                auto &m = byId(c, "p");
                m.erase("pending");
                m.erase("paused");
                m["sequence"] = 5;
            }},
        {"a disappearing message",
            [](Chat &c) {
                auto m = message("e", kPeer, at(10, 12, 5), 6);
                m["expiresAt"] = "2026-03-10T12:10:00.000Z";
                c.push_back(m);
            }},
        {"an earlier expiry on an old message",
            [](Chat &c) { byId(c, "a")["expiresAt"] = "2026-03-10T12:06:00.000Z"; }},
        {"a call",
            [](Chat &c) {
                auto m = message("call", kPeer, at(10, 12, 6), 0);
                m.erase("pending");
                m["kind"] = "call";
                m["callHistoryId"] = 9;
                c.push_back(m);
            }},
        {"the newest message of the peer deleted", [](Chat &c) { byId(c, "e")["deleted"] = true; }},
        {"an older page",
            [](Chat &c) { c.insert(c.begin(), message("o", kPeer, at(9, 8, 0), 0)); }},
        {"the server's order changed", [](Chat &c) { std::swap(c[1], c[2]); }},
        {"the expiring one gone", [](Chat &c) { c.erase(c.begin() + 1); }},
    };
    Recorded r;
    screen::ViewTally tally(kPeer);
    ChatView view;
    for (const auto &step : steps) {
        SCOPED_TRACE(step.why);
        step.change(chat);
        // As the vault hands them out: unchanged messages are the values held before.
        ChatView next;
        for (const auto &map : chat) {
            const auto same = std::find_if(view.messages.begin(), view.messages.end(),
                [&](const LocalMessage &m) { return m.map() == map; });
            next.messages.push_back(same == view.messages.end() ? LocalMessage(map) : *same);
        }
        view = next;
        const auto changes = r.model.showView(view, std::nullopt);
        tally.apply(changes.left,
            std::span(view.messages).subspan(changes.cameFrom, changes.cameTo - changes.cameFrom));

        const auto whole = screen::summarize(view);
        const auto kept = tally.summary();
        EXPECT_EQ(kept.marks.sequence, whole.marks.sequence);
        EXPECT_EQ(kept.marks.callId, whole.marks.callId);
        EXPECT_EQ(kept.nextExpiry, whole.nextExpiry);
        EXPECT_EQ(kept.hasPaused, whole.hasPaused);
        for (const auto &[acknowledged, read] :
            {std::pair<std::int64_t, std::int64_t> {-1, 0}, {0, 2}, {3, 1}, {9, 9}})
            EXPECT_EQ(tally.unreadCount(acknowledged, read),
                screen::unreadCount(view, kPeer, acknowledged, read));
    }
}

TEST(ChatTimelineModelTest, TheNextExpiryReadsTimesWithoutAZoneAsLocalAndSkipsOnesThatAreNotDates)
{
    const testing_support::LocalZone ahead("UTC-3");
    Chat chat {message("a", kPeer, at(10, 12, 0), 1), message("b", kMe, at(10, 12, 1), 2),
        message("c", kPeer, at(10, 12, 2), 3)};
    chat[0]["expiresAt"] = "soon";
    chat[1]["expiresAt"] = "2026-03-10T12:10:00.000Z";
    chat[2]["expiresAt"] = "2026-03-10T15:05:00"; // 12:05 UTC
    ChatView view;
    for (const auto &map : chat)
        view.messages.emplace_back(map);
    screen::ViewTally tally(kPeer);
    tally.apply({}, view.messages);
    const auto expected = core::UtcTime::parse("2026-03-10T12:05:00Z");
    EXPECT_EQ(screen::summarize(view).nextExpiry, expected);
    EXPECT_EQ(tally.summary().nextExpiry, expected);
}
