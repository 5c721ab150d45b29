// The chat timeline's bubbles and chips over the timeline model, offscreen: runs and tails,
// quotes, links with search matches, reactions, statuses, preview cards, send errors, and how
// taps behave in and out of a selection.
#include "features/chats/domain/call_history_record.h"
#include "features/chats/presentation/chat_timeline.h"
#include "features/chats/presentation/chat_timeline_model.h"
#include "presentation/timeline_message.h"
#include "qml_scene.h"

#include <QGuiApplication>
#include <QSignalSpy>
#include <QStyleHints>
#include <QtQml/qqmlextensionplugin.h>

// Draws timelines made of messages built in memory and checks the items shown and the signals that
// taps and scrolling raise. Rows enter the model in two ways: `buildTimeline` with `setTimeline`
// replaces the timeline with its inputs, while `setInputs` followed by `showMessages` is used
// where rows arrive step by step. The scene gets the model as its `timeline` property, and the
// model is declared first so that it outlives the scene. Local `settle` runs between actions,
// because clicks that follow too closely would count as double clicks and positions are valid only
// after layout.
Q_IMPORT_QML_PLUGIN(App_ChatsPlugin)
Q_IMPORT_QML_PLUGIN(App_CallsPlugin)

using namespace chats;
using app_testing::QmlScene;

namespace {

// Both the sender of incoming messages and the id of the chat's other side; the reader's own
// messages come from "me".
const std::string kPeer = "peer";

// Times are given as local time. In `conversation` the sequence grows from 1, and only m6, the
// message with the send error, has 0.
Json message(const std::string &id, const std::string &sender, const QDateTime &local,
    const std::string &text, std::int64_t sequence)
{
    return test::timelineMessage(id, sender, local, text, sequence);
}

std::vector<LocalMessage> conversation()
{
    // Counted from the current day, so the chat spans yesterday and today whenever the test runs.
    const QDate yesterday = QDate::currentDate().addDays(-1);
    const QDate today = QDate::currentDate();
    auto at = [](QDate d, int h, int m) { return QDateTime(d, QTime(h, m)); };
    std::vector<Json> maps {
        message("m1", kPeer, at(yesterday, 18, 0), "Привет! Как дела?", 1),
        message("m2", kPeer, at(yesterday, 18, 1), "Смотри https://news.example/story", 2),
        message("m3", "me", at(yesterday, 18, 30), "Всё хорошо, спасибо", 3),
        Json {{"id", "n1"}, {"sender", "me"}, {"kind", "timer"}, {"timer", Json {{"ttl", 3600}}},
            {"time", at(yesterday, 19, 0).toUTC().toString(Qt::ISODateWithMs).toStdString()},
            {"sequence", 4}},
        message("m4", kPeer, at(today, 9, 5), "Новости про погоду", 5),
        message("m5", "me", at(today, 9, 7), "Ответ на новость", 6),
        message("m6", "me", at(today, 9, 8), "Не ушло", 0),
    };
    // The extras are added by position, and the timer notice takes index 3: 1 is m2, 2 is m3, 4 is
    // m4, 5 is m5 and 6 is m6. An entry inserted above shifts all of these.
    maps[1]["preview"]
        = Json {{"url", "https://news.example/story"}, {"title", "Заголовок новости"},
            {"description", "Короткое описание страницы, которое может занять несколько строк."}};
    // Two people share one emoji and a third chose another, so m2 has both a shared reaction and a
    // single one. No other message has 🔥, which lets the test find that chip by name.
    maps[1]["reactions"] = Json {{"peer", "👍"}, {"me", "👍"}, {"x", "🔥"}};
    maps[2]["edited"] = true;
    maps[4]["forwarded"] = "Анна";
    maps[4]["preview"] = Json {{"url", "javascript:alert(1)"}, {"title", "Ловушка"}};
    maps[5]["replyTo"] = "m4";
    maps[5]["ttl"] = 3600;
    maps[6]["sendError"] = "Не удалось отправить.";
    // The messages are built last, once the maps hold all their extras.
    std::vector<LocalMessage> messages;
    for (auto &map : maps)
        messages.emplace_back(map);
    return messages;
}

// Supplies what the model asks of its surroundings, with answers fixed by message id. An empty
// query means no search, and an empty set means no selection.
ChatTimelineModel::Inputs inputs(const QString &query, std::set<std::string> selected = {})
{
    ChatTimelineModel::Inputs in;
    in.peerId = kPeer;
    in.peerLabel = QStringLiteral("Борис");
    in.query = query;
    // Pending is decided first. Of the rest m3 counts as read and the others as delivered, so one
    // conversation shows three statuses.
    in.statusOf = [](const LocalMessage &m) {
        return m.pending() ? MessageStatus::Pending
                           : (m.id() == "m3" ? MessageStatus::Read : MessageStatus::Delivered);
    };
    // Only a message with `replyTo` gets a quote. The quoted text holds a line break, so the quote
    // in the bubble has to cope with more than one line.
    in.quoteOf = [](const LocalMessage &m) -> std::optional<std::pair<QString, QString>> {
        if (!m.map().contains("replyTo"))
            return std::nullopt;
        return std::pair {QStringLiteral("Борис"), QStringLiteral("Новости\nпро погоду")};
    };
    in.selected = std::move(selected);
    in.highlighted = "m2";
    return in;
}

// The aliases let a test set the timeline's properties on the root. `list` hands out the
// ChatTimeline itself, because its signals are not on the Rectangle around it.
const QByteArray kScene = R"(
import QtQuick
import App.Chats
Rectangle {
    color: "#F5FBF6"
    property alias timeline: list.timeline
    property alias selecting: list.selecting
    property alias canReact: list.canReact
    property alias unreadCount: list.unreadCount
    property alias hasOlder: list.hasOlder
    property alias olderFailed: list.olderFailed
    property alias list: list
    ChatTimeline { id: list; anchors.fill: parent; canReact: true }
}
)";

// Bubble outlines paint on the frame after their size is known.
void settle(QmlScene &scene)
{
    // Waits past the double-click interval, so the next click counts as a new single one: with an
    // interval of 400 ms the wait is 450 ms.
    QTest::qWait(QGuiApplication::styleHints()->mouseDoubleClickInterval() + 50);
    for (int i = 0; i < 3; ++i)
        scene.settleLayout();
}

} // namespace

TEST(ChatTimelineScreenTest, DrawsAConversationAndRoutesTaps)
{
    ChatTimelineModel model;
    const auto messages = conversation();
    // The query is a word stem, found in m4 as "Новости" and in m5 as "новость", so incoming and
    // outgoing bubbles both draw a match.
    model.setTimeline(buildTimeline(messages, {}, kPeer, 4), inputs(QStringLiteral("новост")));
    QmlScene scene(kScene, {480, 900}, {{"timeline", QVariant::fromValue(&model)}});
    settle(scene);
    scene.screenshot(QStringLiteral("chat_timeline"));

    ASSERT_TRUE(scene.item("bubble-m1"));
    // At the bottom the jump button stays hidden even with unread messages.
    scene.root()->setProperty("unreadCount", 100);
    scene.settleLayout();
    EXPECT_FALSE(scene.item("jumpToLatest")->isEnabled());
    // 100 is past what the badge writes out, so it reads "99+". The text is kept up to date even
    // while the button is off.
    EXPECT_EQ(scene.item("jumpBadgeText")->property("text").toString(), "99+");
    // Scrolled up with unread messages it shows, and takes the view back to the newest.
    scene.root()->setHeight(260);
    // At the reduced height the conversation no longer fits, so the view can be away from its
    // newest end.
    auto *column = scene.item("chatTimeline");
    QMetaObject::invokeMethod(column, "positionViewAtBeginning");
    settle(scene);
    EXPECT_TRUE(scene.item("jumpToLatest")->isEnabled());
    scene.screenshot(QStringLiteral("chat_timeline_jump"));
    scene.click(scene.item("jumpToLatest"));
    settle(scene);
    EXPECT_FALSE(scene.item("jumpToLatest")->isEnabled());
    scene.root()->setProperty("unreadCount", 0);
    // Gives the conversation its full room back. A list view creates only the rows near its view,
    // so in a lower one the bubbles looked up below might not exist.
    scene.root()->setHeight(900);
    settle(scene);
    ASSERT_TRUE(scene.item("unreadDivider"));
    // The chip comes from the timer notice n1, which is drawn without a bubble.
    ASSERT_TRUE(scene.item("noticeChip"));
    ASSERT_TRUE(scene.item("bubble-m6")->findChild<QQuickItem *>("retryButton"));
    auto *list = scene.root()->property("list").value<QQuickItem *>();
    // The spies use signal names in text form, since signals declared in QML have no C++ member to
    // point at.
    QSignalSpy reactions(list, SIGNAL(reactionTapped(QString, QString)));
    QSignalSpy links(list, SIGNAL(linkTapped(QString)));
    QSignalSpy retries(list, SIGNAL(retryRequested(QString)));
    QSignalSpy toggles(list, SIGNAL(bubbleTapped(QString)));

    scene.click(scene.item("reactionChip-fire"));
    ASSERT_EQ(reactions.size(), 1);
    EXPECT_EQ(reactions[0][0].toString(), "m2");
    EXPECT_EQ(reactions[0][1].toString(), QStringLiteral("🔥"));
    settle(scene);
    // Searched for inside the bubble of m6, so the button found belongs to the message whose id
    // the signal must carry.
    scene.click(scene.item("bubble-m6")->findChild<QQuickItem *>("retryButton"));
    ASSERT_EQ(retries.size(), 1);
    EXPECT_EQ(retries[0][0].toString(), "m6");

    // The web preview opens its address; the script address is drawn but opens nothing.
    auto *m2 = scene.item("bubble-m2");
    // m2 and m4 both have a card with this object name, so each is looked up within its own
    // bubble.
    auto *card = m2->findChild<QQuickItem *>("linkPreviewCard");
    ASSERT_TRUE(card);
    settle(scene);
    scene.click(card);
    ASSERT_EQ(links.size(), 1);
    EXPECT_EQ(links[0][0].toString(), "https://news.example/story");
    auto *trap = scene.item("bubble-m4")->findChild<QQuickItem *>("linkPreviewCard");
    ASSERT_TRUE(trap);
    settle(scene);
    scene.click(trap);
    // The count is still 1 from the first card, so this tap raised no signal.
    EXPECT_EQ(links.size(), 1);

    // In a selection a tap toggles and reactions and previews do nothing.
    model.setTimeline(buildTimeline(messages, {}, kPeer, 4), inputs({}, {"m2", "m3"}));
    // The model marks which rows are selected, while this property changes what a tap means; the
    // test needs both.
    scene.root()->setProperty("selecting", true);
    scene.settleLayout();
    settle(scene);
    scene.screenshot(QStringLiteral("chat_timeline_selection"));
    scene.click(scene.item("reactionChip-fire"));
    settle(scene);
    scene.click(scene.item("bubble-m2")->findChild<QQuickItem *>("linkPreviewCard"));
    EXPECT_EQ(reactions.size(), 1);
    EXPECT_EQ(links.size(), 1);
    // One toggle for each of the two clicks: the chip and the card leave the tap to the bubble,
    // while the reaction and link counts stay as they were.
    ASSERT_EQ(toggles.size(), 2);
    EXPECT_EQ(toggles[0][0].toString(), "m2");
}

TEST(ChatTimelineScreenTest, EmptyConversationShowsItsPrompt)
{
    ChatTimelineModel model;
    {
        // The largest text size in a narrow window: the prompt wraps inside the list.
        QmlScene scene(R"(
import QtQuick
import App.Chats
import Vesk.Presentation
ChatTimeline { Component.onCompleted: Theme.textScale = 1.3 }
)",
            {360, 400}, {{"timeline", QVariant::fromValue(&model)}});
        scene.settleLayout();
        auto *prompt = scene.item("emptyStateMessage");
        ASSERT_TRUE(prompt);
        EXPECT_EQ(prompt->property("text").toString(),
            QStringLiteral("Напишите первое сообщение, чтобы начать разговор."));
        // The width of the laid-out text is used instead of the item's width, so the check covers
        // the words themselves. The box is then compared with the window's edges at 0 and 360.
        const QRectF box = prompt->mapRectToScene(
            QRectF(0, 0, prompt->property("contentWidth").toReal(), prompt->height()));
        EXPECT_GE(box.left(), 0);
        EXPECT_LE(box.right(), 360);
        // More than one line shows that the prompt fits by wrapping.
        EXPECT_GT(prompt->property("lineCount").toInt(), 1);
        scene.screenshot(QStringLiteral("chat_timeline_empty_largest"));
    }
    QmlScene scene(kScene, {480, 400}, {{"timeline", QVariant::fromValue(&model)}});
    ASSERT_TRUE(scene.item("timelineEmpty"));
    EXPECT_TRUE(scene.item("timelineEmpty")->isVisible());
    scene.screenshot(QStringLiteral("chat_timeline_empty"));

    // Only older history: the spinner, then after a failure the retry that asks again.
    scene.root()->setProperty("hasOlder", true);
    // An empty list is not an empty chat while older messages remain to be loaded, so the prompt
    // must give way.
    scene.settleLayout();
    EXPECT_FALSE(scene.item("timelineEmpty")->isVisible());
    EXPECT_TRUE(scene.item("olderSpinner")->isVisible());
    scene.root()->setProperty("olderFailed", true);
    scene.settleLayout();
    auto *list = scene.root()->property("list").value<QQuickItem *>();
    QSignalSpy loads(list, SIGNAL(loadOlderRequested(bool)));
    scene.screenshot(QStringLiteral("chat_timeline_older_failed"));
    scene.click(scene.item("olderRetry"));
    ASSERT_EQ(loads.size(), 1);
    // The argument is true when the reader asks again by hand; requests made by scrolling carry
    // false, as the test of the older page checks.
    EXPECT_TRUE(loads[0][0].toBool());
}

// New rows come as inserts: an older page above or a new message below leaves the rows the reader
// looks at where they are, and the list is never reset.
TEST(ChatTimelineScreenTest, RowsInsertedAboveAndBelowKeepTheReadersPlace)
{
    const QDate day = QDate::currentDate().addDays(-1);
    // Builds the messages from `from` up to but not including `to`, ten minutes apart. Even m80
    // falls at 13:20, so they all stay within one day. Sequences start at 1, as the index does at
    // 0.
    auto chat = [&](int from, int to) {
        std::vector<LocalMessage> out;
        for (int i = from; i < to; ++i)
            out.emplace_back(message("m" + std::to_string(i), i % 2 ? kPeer : "me",
                QDateTime(day, QTime(0, 0).addSecs(i * 600)), "Сообщение " + std::to_string(i),
                i + 1));
        return out;
    };
    // The pointers refer to the caller's vector. In calls such as `show(model, chat(40, 80))` that
    // vector is a temporary, so they are good only until the call ends.
    auto show = [](ChatTimelineModel &model, const std::vector<LocalMessage> &messages) {
        std::vector<const LocalMessage *> shown;
        for (const auto &m : messages)
            shown.push_back(&m);
        model.showMessages(shown, std::nullopt);
    };
    ChatTimelineModel model;
    model.setInputs(inputs({}));
    // Attached before the first rows are shown, so the first filling must come as inserts too.
    QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
    show(model, chat(40, 80));
    QmlScene scene(kScene, {480, 600}, {{"timeline", QVariant::fromValue(&model)}});
    settle(scene);
    auto *list = scene.item("chatTimeline");
    // m60 goes to the top edge, with loaded rows on both sides of it.
    QMetaObject::invokeMethod(list, "positionViewAtIndex", Q_ARG(int, model.rowOf("m60")),
        Q_ARG(int, 1 /* ListView.Beginning */));
    settle(scene);
    // The row's distance from the top of the view. An insert above may change the row's own `y`
    // and `contentY`, but the difference must hold. The row number is looked up by id each time,
    // because it changes as well. A row that has not been created gives -1e9, which no comparison
    // below accepts.
    auto placeOf = [&](const QString &id) {
        QQuickItem *row = nullptr;
        QMetaObject::invokeMethod(
            list, "itemAtIndex", Q_RETURN_ARG(QQuickItem *, row), Q_ARG(int, model.rowOf(id)));
        return row ? row->y() - list->property("contentY").toReal() : -1e9;
    };
    const qreal before = placeOf("m60");
    ASSERT_GT(before, -1e9);

    // Adds m0 to m39 above the forty messages already shown; the next call adds only m80, below
    // them.
    show(model, chat(0, 80));
    settle(scene);
    EXPECT_NEAR(placeOf("m60"), before, 1.0) << "an older page above";
    show(model, chat(0, 81));
    settle(scene);
    EXPECT_NEAR(placeOf("m60"), before, 1.0) << "a new message below";
    EXPECT_EQ(resets.size(), 0);
}

// Scrolling toward the oldest loaded message asks for the older page once at most 800 px of
// loaded content lie above the view; after a failure only the retry asks.
TEST(ChatTimelineScreenTest, TheOlderPageIsAskedForAtEightHundredPixelsFromTheTop)
{
    const QDate day = QDate::currentDate().addDays(-1);
    std::vector<LocalMessage> messages;
    for (int i = 0; i < 80; ++i)
        messages.emplace_back(message("m" + std::to_string(i), i % 2 ? kPeer : "me",
            QDateTime(day, QTime(0, 0).addSecs(i * 600)), "Сообщение " + std::to_string(i), i + 1));
    std::vector<const LocalMessage *> shown;
    for (const auto &m : messages)
        shown.push_back(&m);
    ChatTimelineModel model;
    model.setInputs(inputs({}));
    model.showMessages(shown, std::nullopt);
    QmlScene scene(kScene, {480, 600}, {{"timeline", QVariant::fromValue(&model)}});
    scene.root()->setProperty("hasOlder", true);
    settle(scene);
    auto *list = scene.item("chatTimeline");
    // Starts at the newest end, far from the top, and the spy is attached only afterwards, so
    // requests made while the scene is being built do not count.
    QMetaObject::invokeMethod(list, "positionViewAtEnd");
    settle(scene);
    QSignalSpy loads(list, SIGNAL(loadOlderRequested(bool)));
    // The content above the view is `contentY` minus `originY`. The origin is read on each call
    // because a list view may move it.
    const auto scrollTo = [&](qreal above) {
        list->setProperty("contentY", list->property("originY").toReal() + above);
    };
    const struct
    {
        qreal above; // loaded content above the view
        bool asks;
    } cases[] = {{1600, false}, {801, false}, {800, true}, {300, true}, {0, true}};
    // The limit itself is included: 801 px does not ask and 800 does. The smaller distances show
    // that a jump deep into the zone asks too.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.above);
        // Each case comes from well outside the zone, and the spy is cleared after that move, so
        // only the step to the tested distance counts.
        scrollTo(2400);
        loads.clear();
        scrollTo(c.above);
        // No wait comes before the check, so the request must be raised during the move itself.
        EXPECT_EQ(!loads.isEmpty(), c.asks);
        for (const auto &args : loads)
            EXPECT_FALSE(args[0].toBool());
    }

    scene.root()->setProperty("olderFailed", true);
    scrollTo(2400);
    loads.clear();
    // The same move asked for a page in the last case above; after the failure it has to stay
    // silent.
    scrollTo(0);
    EXPECT_TRUE(loads.isEmpty());
}

TEST(ChatTimelineScreenTest, CallEntriesDrawAsTilesAndOnlyAMissedIncomingCallInTheErrorColour)
{
    const QDateTime at(QDate::currentDate(), QTime(9, 3));
    // The call ends 65,000,000 microseconds after its start, which is 65 seconds. An answered call
    // is accepted at its start, so the whole span is talk and reads "1:05".
    const auto call = [&](const char *callId, const char *result, bool outgoing, bool answered) {
        chats::CallHistoryRecord r;
        r.id = 1;
        r.callId = callId;
        r.peerId = kPeer;
        r.outgoing = outgoing;
        // Stored as UTC, while the tile below is expected to show the local time, 09:03.
        r.startedAt = core::UtcTime::parse(at.toUTC().toString(Qt::ISODateWithMs).toStdString());
        if (answered)
            r.acceptedAt = r.startedAt;
        r.endedAt
            = core::UtcTime::fromMicroseconds(r.startedAt.microsecondsSinceEpoch() + 65'000'000);
        r.result = result;
        return r.message("me");
    };
    // The order matters: the first case supplies the plain colour, and the missed incoming call
    // comes last because it is compared with that colour.
    const struct
    {
        const char *why;
        LocalMessage entry;
        const char *text;
        bool missed;
    } cases[] = {
        {"missed outgoing", call("c2", "missed", true, false), "Исходящий звонок без ответа",
            false},
        {"answered incoming", call("c3", "completed", false, true), "Входящий звонок · 1:05",
            false},
        // The server's text never reaches the tile: an unknown result reads as a plain call.
        {"unknown result with markup", call("c4", "<b>x</b>", true, false), "Исходящий звонок",
            false},
        {"missed incoming, after the plain ones", call("c1", "missed", false, false),
            "Пропущенный звонок", true},
    };
    // Empty until the first call that does not count as missed has been drawn. Comparing with it
    // avoids naming a theme colour in the test.
    std::optional<QColor> plain;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        ChatTimelineModel model;
        model.setTimeline(buildTimeline({c.entry}, {}, kPeer, 0), inputs({}));
        QmlScene scene(kScene, {480, 300}, {{"timeline", QVariant::fromValue(&model)}});
        settle(scene);
        auto *tile = scene.item("callHistoryTile");
        ASSERT_TRUE(tile);
        // A call entry has its own tile and must not be drawn as a notice as well.
        EXPECT_FALSE(scene.item("noticeChip"));
        auto *text = tile->findChild<QQuickItem *>("callHistoryText");
        ASSERT_TRUE(text);
        EXPECT_EQ(text->property("text").toString(), QString::fromUtf8(c.text));
        EXPECT_EQ(tile->findChild<QQuickItem *>("callHistoryTime")->property("text").toString(),
            QStringLiteral("09:03"));
        const auto colour = text->property("color").value<QColor>();
        EXPECT_EQ(tile->property("missed").toBool(), c.missed);
        if (c.missed) {
            scene.screenshot(QStringLiteral("chat_timeline_missed_call"));
            // Without a plain colour there is nothing to differ from, so a changed case order
            // stops here with a clear failure.
            ASSERT_TRUE(plain);
            EXPECT_NE(colour, *plain);
        } else if (plain) {
            EXPECT_EQ(colour, *plain);
        } else {
            plain = colour;
        }
    }
}

// A chat at its newest end stays there as rows arrive, short or long, also when the list shifts
// its content by itself on the way; a reader who dragged away is left where they are.
TEST(ChatTimelineScreenTest, AChatAtItsNewestEndStaysThereWhenRowsArrive)
{
    // Here the view is ChatScreenTimeline, which takes a screen model. The object in the scene
    // offers the properties and functions for it, with functions that do nothing, so the list's
    // position depends on its own logic and the rows alone.
    const QByteArray screenScene = R"(
import QtQuick
import App.Chats
Rectangle {
    property alias timeline: fake.timeline
    QtObject {
        id: fake
        property var timeline: null
        property var chat: ({ writable: true, hasOlder: false })
        property int unreadCount: 0
        property bool olderFailed: false
        function photoContent(id, owner) { return null }
        function setAtBottom(value) { }
        function setPlaced(value) { }
        function loadOlder(retry) { }
        function jumpToQuoteOf(id) { }
        function retryMessage(id) { }
    }
    ChatScreenTimeline { anchors.fill: parent; screenModel: fake }
}
)";
    const QDate day = QDate::currentDate();
    std::vector<LocalMessage> messages;
    // Every third message has a second line, so the arriving rows differ in height and the end
    // cannot be kept by adding a constant step.
    auto add = [&](int i) {
        messages.emplace_back(message("m" + std::to_string(i), i % 2 ? kPeer : "me",
            QDateTime(day, QTime(0, 0).addSecs(i * 60)),
            "Сообщение " + std::to_string(i) + (i % 3 ? "" : "\nс продолжением на второй строке"),
            i + 1));
    };
    ChatTimelineModel model;
    model.setInputs(inputs({}));
    // The pointers are collected anew each time, because adding to the vector may move its
    // messages in memory.
    const auto show = [&] {
        std::vector<const LocalMessage *> shown;
        for (const auto &m : messages)
            shown.push_back(&m);
        model.showMessages(shown, std::nullopt);
    };
    // Starts with a single row, much shorter than the view, so the chat grows past the view's
    // height during the loop.
    add(0);
    show();
    QmlScene scene(screenScene, {480, 600}, {{"timeline", QVariant::fromValue(&model)}});
    settle(scene);
    auto *list = scene.item("chatTimeline");
    ASSERT_TRUE(list);
    // Up to 48 px from the end still counts as being there.
    const auto atEnd = [&] { return list->property("offsetFromEnd").toReal() <= 48; };
    // From a short chat to a long one, a row at a time; the list's own shift meanwhile.
    for (int i = 1; i < 30; ++i) {
        SCOPED_TRACE(i);
        // Moves the content 200 px without any drag, just before a row arrives. The reader has not
        // left the end, so the chat has to return to it.
        if (i == 20)
            list->setProperty("contentY", list->property("contentY").toReal() - 200);
        add(i);
        show();
        settle(scene);
        EXPECT_TRUE(atEnd()) << "offset " << list->property("offsetFromEnd").toReal();
    }

    // The reader drags away from the end: new rows leave the view where it is.
    QPoint at(240, 200);
    // Twelve steps of 30 px take the pointer from y 200 to 560, still inside the 600 px window.
    // Dragging down brings older messages into view, and the 16 ms between steps make it a
    // movement over time.
    QTest::mousePress(&scene.window(), Qt::LeftButton, {}, at);
    for (int step = 0; step < 12; ++step) {
        at.ry() += 30;
        QTest::mouseMove(&scene.window(), at, 16);
    }
    QTest::mouseRelease(&scene.window(), Qt::LeftButton, {}, at);
    settle(scene);
    // If the drag had not left the end, the last check would say nothing about a reader who moved
    // away.
    ASSERT_FALSE(atEnd());
    const qreal offset = list->property("offsetFromEnd").toReal();
    add(30);
    show();
    settle(scene);
    // While the view stays still, the new row adds its height to the distance from the end, so the
    // offset may grow. A return to the end would bring it near 0; the 1 px allows for rounding.
    EXPECT_GT(list->property("offsetFromEnd").toReal(), offset - 1) << "pulled back to the end";
}
