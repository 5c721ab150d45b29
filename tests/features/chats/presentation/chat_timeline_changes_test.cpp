// The timeline following change sets: a view whose change names the messages it touched reaches
// the same rows and tallies as one laid out from nothing, whatever the sequence of changes, and a
// change set that leaves something out falls back to comparing the whole view.
#include "features/chats/presentation/chat_screen_rules.h"
#include "features/chats/presentation/chat_timeline.h"
#include "features/chats/presentation/chat_timeline_model.h"
#include "presentation/timeline_message.h"
#include "presentation/timeline_rows.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <algorithm>
#include <gtest/gtest.h>
#include <random>
#include <span>

using namespace chats;
using chats::test::rowsOf;

namespace {

const std::string kPeer = "peer";
const std::string kMe = "me";

// A chat as the vault hands it out: a message keeps its value until a step changes it, and each
// step says which ids it touched, as the vault records them.
class RandomChat
{
public:
    explicit RandomChat(unsigned seed)
        : m_random(seed)
    {
        for (int i = 0; i < 12; ++i)
            append(pick(2) == 0 ? kPeer : kMe, false);
    }

    // One random step; the change set names what it touched (sometimes more, as a rolled-back
    // write does), or says nothing for a step read afresh.
    ViewChanges step()
    {
        std::set<std::string> touched;
        ViewChanges changes;
        switch (pick(12)) {
        case 0:
        case 1:
            touched.insert(append(pick(2) == 0 ? kPeer : kMe, false));
            break;
        case 2:
            touched.insert(append(kMe, true));
            break;
        case 3: // the oldest pending message is sent: it moves to the end of the sent ones
            if (const auto pending = firstPending()) {
                auto map = m_messages[*pending].map();
                map.erase("pending");
                map.erase("paused");
                map["sequence"] = ++m_top;
                touched.insert(map["id"].get<std::string>());
                m_messages.erase(m_messages.begin() + static_cast<std::ptrdiff_t>(*pending));
                m_messages.insert(m_messages.begin() + static_cast<std::ptrdiff_t>(sentEnd()),
                    LocalMessage(std::move(map)));
            }
            break;
        case 4:
            touched.insert(change([](Json &m) {
                m["text"] = "исправлено " + m["id"].get<std::string>();
                m["edited"] = true;
            }));
            break;
        case 5:
            touched.insert(change([](Json &m) { m["reactions"] = Json {{kMe, "👍"}}; }));
            break;
        case 6:
            touched.insert(change([](Json &m) { m["deleted"] = true; }));
            break;
        case 7:
            touched.insert(change([&](Json &m) {
                m["expiresAt"] = QDateTime(QDate(2026, 3, 12), QTime(0, pick(60)), Qt::UTC)
                                     .toString(Qt::ISODateWithMs)
                                     .toStdString();
            }));
            break;
        case 8:
            touched.insert(change([](Json &m) { m["hidden"] = true; }));
            break;
        case 9:
            if (!m_messages.empty()) {
                const auto at = static_cast<std::size_t>(pick(static_cast<int>(m_messages.size())));
                touched.insert(m_messages[at].id());
                m_messages.erase(m_messages.begin() + static_cast<std::ptrdiff_t>(at));
            }
            break;
        case 10: { // an older page in front
            const auto count = static_cast<std::size_t>(1 + pick(3));
            std::vector<LocalMessage> older;
            for (std::size_t i = 0; i < count; ++i) {
                m_oldest = m_oldest.addSecs(-60 * (1 + pick(500)));
                const auto made = ++m_made;
                const auto &sender = pick(2) == 0 ? kPeer : kMe;
                older.insert(older.begin(),
                    LocalMessage(test::timelineMessage(
                        "o" + std::to_string(made), sender, m_oldest, "старое", --m_bottom)));
            }
            m_messages.insert(m_messages.begin(), older.begin(), older.end());
            changes.whole = false;
            changes.prepended = count;
            return changes;
        }
        default: { // a call among the sent ones
            const auto made = ++m_made;
            const auto time = later();
            auto map = test::timelineMessage("call" + std::to_string(made), kPeer, time, "", 1);
            map.erase("sequence");
            map["kind"] = "call";
            map["callHistoryId"] = m_made;
            touched.insert(map["id"].get<std::string>());
            m_messages.insert(m_messages.begin() + static_cast<std::ptrdiff_t>(sentEnd()),
                LocalMessage(std::move(map)));
            break;
        }
        }
        if (pick(6) == 0)
            touched.insert(m_messages.empty() ? "gone" : m_messages[0].id());
        if (pick(10) == 0)
            return {};
        return ViewChanges::of(std::move(touched));
    }

    ChatView view() const
    {
        ChatView view;
        view.messages = m_messages;
        view.readSequence = 1003;
        view.delivered = m_top - 2;
        view.read = m_top - 4;
        return view;
    }

private:
    int pick(int below) { return std::uniform_int_distribution<int>(0, below - 1)(m_random); }

    QDateTime later()
    {
        static const int gaps[] = {1, 3, 7, 400, 1500};
        m_newest = m_newest.addSecs(60 * gaps[pick(5)]);
        return m_newest;
    }
    std::size_t sentEnd() const
    {
        std::size_t end = m_messages.size();
        while (end > 0 && m_messages[end - 1].pending())
            --end;
        return end;
    }
    std::optional<std::size_t> firstPending() const
    {
        for (std::size_t i = 0; i < m_messages.size(); ++i) {
            if (m_messages[i].pending())
                return i;
        }
        return std::nullopt;
    }
    std::string append(const std::string &sender, bool pending)
    {
        const auto made = ++m_made;
        const auto time = later();
        auto map = test::timelineMessage("m" + std::to_string(made), sender, time,
            "текст " + std::to_string(made), pending ? 0 : ++m_top);
        if (pending && pick(3) == 0)
            map["paused"] = true;
        const auto id = map["id"].get<std::string>();
        m_messages.insert(m_messages.begin()
                + static_cast<std::ptrdiff_t>(pending ? m_messages.size() : sentEnd()),
            LocalMessage(std::move(map)));
        return id;
    }
    template <class F> std::string change(F edit)
    {
        if (m_messages.empty())
            return "none";
        auto &held
            = m_messages[static_cast<std::size_t>(pick(static_cast<int>(m_messages.size())))];
        auto map = held.map();
        edit(map);
        held = LocalMessage(std::move(map));
        return held.id();
    }

    std::mt19937 m_random;
    std::vector<LocalMessage> m_messages;
    QDateTime m_newest {QDate(2026, 3, 10), QTime(12, 0)};
    QDateTime m_oldest = m_newest;
    std::int64_t m_top = 1000;
    std::int64_t m_bottom = 1000;
    int m_made = 0;
};

// Alerts of the peer that come and go around the chat's messages: at a message's time, a second
// either side, well before or after it, with the receipt before or after the acceptance.
class RandomAlerts
{
public:
    explicit RandomAlerts(unsigned seed)
        : m_random(seed)
    { }

    const std::vector<TimelineAlert> &list() const { return m_alerts; }

    // One change of the list; false when this step leaves it alone.
    bool step(const ChatView &view)
    {
        switch (pick(8)) {
        case 0:
        case 1:
            m_alerts.push_back(near(view));
            return true;
        case 2:
            if (m_alerts.empty())
                return false;
            m_alerts.erase(m_alerts.begin() + pick(static_cast<int>(m_alerts.size())));
            return true;
        case 3:
            if (m_alerts.empty())
                return false;
            m_alerts[static_cast<std::size_t>(pick(static_cast<int>(m_alerts.size())))].instruction
                = "позвони " + std::to_string(++m_made);
            return true;
        default:
            return false;
        }
    }

private:
    int pick(int below) { return std::uniform_int_distribution<int>(0, below - 1)(m_random); }

    TimelineAlert near(const ChatView &view)
    {
        static const std::int64_t offsets[] = {0, 0, -1, 1, -90, 600, -86400, 86400 * 30};
        static const std::int64_t lags[] = {0, 5, -5};
        core::UtcTime base = core::UtcTime::fromMicroseconds(1773144000000000); // 2026-03-10
        if (!view.messages.empty())
            base = view.messages[static_cast<std::size_t>(
                                     pick(static_cast<int>(view.messages.size())))]
                       .time();
        const auto accepted = core::UtcTime::fromMicroseconds(
            base.microsecondsSinceEpoch() + offsets[pick(8)] * 1000000);
        const auto received = core::UtcTime::fromMicroseconds(
            accepted.microsecondsSinceEpoch() + lags[pick(3)] * 1000000);
        const auto made = ++m_made;
        return {"a" + std::to_string(made), kPeer, accepted, received,
            "инструкция " + std::to_string(made)};
    }

    std::mt19937 m_random;
    std::vector<TimelineAlert> m_alerts;
    int m_made = 0;
};

ChatTimelineModel::Inputs inputsOver(const ChatView *view)
{
    ChatTimelineModel::Inputs in;
    in.peerId = kPeer;
    in.statusOf
        = [view](const LocalMessage &m) -> std::optional<MessageStatus> { return view->status(m); };
    return in;
}

} // namespace

TEST(ChatTimelineChangesTest, FollowingNamedChangesGivesTheRowsAndTalliesOfAFullLayout)
{
    for (const unsigned seed : {1u, 2u, 3u, 5u, 8u, 13u, 21u, 34u}) {
        for (const std::optional<std::int64_t> unreadAfter :
            {std::optional<std::int64_t>(), std::optional<std::int64_t>(1005)}) {
            RandomChat chat(seed);
            ChatView view = chat.view();
            ChatTimelineModel model;
            QAbstractItemModelTester tester(
                &model, QAbstractItemModelTester::FailureReportingMode::Fatal);
            QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
            model.setInputs(inputsOver(&view));
            screen::ViewTally tally(kPeer);
            for (int step = 0; step < 80; ++step) {
                SCOPED_TRACE("seed " + std::to_string(seed) + ", step " + std::to_string(step)
                    + (unreadAfter ? ", with an unread mark" : ""));
                const auto changes = step == 0 ? ViewChanges {} : chat.step();
                view = chat.view();
                const auto shown = model.showView(view, changes, unreadAfter);
                tally.apply(shown.left,
                    std::span(view.messages)
                        .subspan(shown.cameFrom, shown.cameTo - shown.cameFrom));

                ASSERT_EQ(rowsOf(model), test::fullLayout(view, kPeer, unreadAfter));

                const auto expected = screen::summarize(view);
                const auto kept = tally.summary();
                EXPECT_EQ(kept.marks.sequence, expected.marks.sequence);
                EXPECT_EQ(kept.marks.callId, expected.marks.callId);
                EXPECT_EQ(kept.nextExpiry, expected.nextExpiry);
                EXPECT_EQ(kept.hasPaused, expected.hasPaused);
                EXPECT_EQ(tally.unreadCount(-1, view.readSequence),
                    screen::unreadCount(view, kPeer, -1, view.readSequence));
                EXPECT_EQ(tally.unreadCount(1010, view.readSequence),
                    screen::unreadCount(view, kPeer, 1010, view.readSequence));
            }
            EXPECT_EQ(resets.count(), 0);
        }
    }
}

TEST(ChatTimelineChangesTest, AlertsAmongChangingMessagesStandWhereAFullLayoutPutsThem)
{
    for (const unsigned seed : {1u, 2u, 3u, 5u, 8u, 13u, 21u, 34u}) {
        for (const std::optional<std::int64_t> unreadAfter :
            {std::optional<std::int64_t>(), std::optional<std::int64_t>(1005)}) {
            RandomChat chat(seed);
            RandomAlerts alerts(seed * 7);
            ChatView view = chat.view();
            ChatTimelineModel model;
            QAbstractItemModelTester tester(
                &model, QAbstractItemModelTester::FailureReportingMode::Fatal);
            QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
            model.setInputs(inputsOver(&view));
            for (int step = 0; step < 120; ++step) {
                SCOPED_TRACE("seed " + std::to_string(seed) + ", step " + std::to_string(step)
                    + (unreadAfter ? ", with an unread mark" : ""));
                // Alerts come, go and change both before the first layout and between views.
                if (alerts.step(view)) {
                    model.setAlerts(alerts.list());
                    if (step > 0) {
                        ASSERT_EQ(rowsOf(model),
                            test::fullLayout(view, kPeer, unreadAfter, alerts.list()));
                    }
                }
                const auto changes = step == 0 ? ViewChanges {} : chat.step();
                view = chat.view();
                model.showView(view, changes, unreadAfter);
                ASSERT_EQ(rowsOf(model), test::fullLayout(view, kPeer, unreadAfter, alerts.list()));
            }
            EXPECT_EQ(resets.count(), 0);
        }
    }
}

// A set that misses a change it made (a step that wrote around the vault's record) is caught
// among the messages looked at, from the newest end to the deepest named one, and the whole view
// is compared instead.
TEST(ChatTimelineChangesTest, AChangeSetThatLeavesAChangeOutIsNotTrusted)
{
    std::vector<LocalMessage> messages;
    for (int i = 0; i < 6; ++i)
        messages.emplace_back(test::timelineMessage("m" + std::to_string(i), i % 2 ? kMe : kPeer,
            QDateTime(QDate(2026, 3, 10), QTime(12, i)), "текст", i + 1));
    ChatView view;
    view.messages = messages;
    ChatTimelineModel model;
    model.setInputs(inputsOver(&view));
    model.showView(view, ViewChanges {}, std::nullopt);

    const struct
    {
        const char *why;
        std::size_t changed;
        std::set<std::string> named;
    } cases[] = {
        {"the newest message changed, an older one named", 5, {"m3"}},
        {"a middle message changed, an older one named", 2, {"m1"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        auto map = view.messages[c.changed].map();
        map["text"] = std::string("другое ") + c.why;
        view.messages[c.changed] = LocalMessage(std::move(map));
        model.showView(view, ViewChanges::of(c.named), std::nullopt);
        const int row = model.rowOf(QString::fromStdString(view.messages[c.changed].id()));
        ASSERT_GE(row, 0);
        EXPECT_EQ(model.data(model.index(row), ChatTimelineModel::PlainTextRole).toString(),
            QString::fromStdString(view.messages[c.changed].text()));
    }
}
