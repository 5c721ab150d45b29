// The chat screen offscreen over a real engine: the title bar wide and narrow, the status line,
// the error row with its retry, the timer dialog, the search with its counts and Escape, and the
// link confirmation. Screenshots land in the build folder.
#include "features/chats/presentation/chat_composer_model.h"
#include "features/chats/presentation/chat_message_actions.h"
#include "presentation/chat_screen_fixture.h"
#include "qml_scene.h"

#include <QtQml/qqmlextensionplugin.h>

// Loads the chat screen's QML in a window and checks what its items show after clicks, keys and
// wheel turns. All tests but the one for the status line open a chat model, wait until it has
// settled, and hand it to a QmlScene as the `screenModel` property; items are then found by object
// name. The model is opened before the scene and has to outlive it, since the scene holds only a
// pointer. Model changes reach the items through bindings and layout, so tests call `settleLayout`
// or wait with `spinUntil` before they read geometry or visibility. Tests that need the composer
// or a selection set the companions before building the scene.
Q_IMPORT_QML_PLUGIN(App_ChatsPlugin)
Q_IMPORT_QML_PLUGIN(App_CallsPlugin)
Q_IMPORT_QML_PLUGIN(App_PhotosPlugin)
Q_IMPORT_QML_PLUGIN(Vesk_PresentationPlugin)

using namespace chats;
using namespace chats::test;
using app_testing::QmlScene;

namespace {

// The model is not named here: it comes in through the properties that `with` builds. The Escape
// test passes its own `embedded` value beside it, in place of the false written here.
const QByteArray kScreen = R"(
import QtQuick
import App.Chats
ChatScreen { embedded: false }
)";

// Adds to the model fixture what a view test needs: the properties for a scene, and item readers
// that accept null.
class ChatScreenViewTest : public ChatScreenTest
{
protected:
    // The cast makes the variant hold a plain QObject pointer, whatever is known to the meta-type
    // system about ChatScreenModel. The variant does not own the model, so the screen must live
    // longer than any scene given this map.
    QVariantMap with(ChatScreenModel &screen)
    {
        return {{"screenModel", QVariant::fromValue(static_cast<QObject *>(&screen))}};
    }
    // False means either that the item was not found or that it is hidden, itself or through a
    // parent. Checks that expect false therefore accept both, which suits items that are created
    // only when needed.
    static bool shown(QQuickItem *item) { return item && item->isVisible(); }
    static QString textOf(QQuickItem *item)
    {
        // A missing item reads as an empty text, so the comparison fails with a readable message
        // instead of a crash.
        return item ? item->property("text").toString() : QString();
    }
};

TEST_F(ChatScreenViewTest, TheTitleBarMovesControlsIntoAMenuWhenNarrowOrScaled)
{
    // The cases stand on both sides of two limits. 680 px is still wide and 679 is narrow; a scale
    // of 1.25 is still normal and 1.26 is not. The scale cases use 900 px, so there the scale
    // alone has to cause the move.
    const struct
    {
        const char *why;
        int width;
        double scale;
        bool narrow;
    } cases[] = {
        {"exactly 680 wide", 680, 1.0, false},
        {"679 wide", 679, 1.0, true},
        {"text scale exactly 1.25", 900, 1.25, false},
        {"text scale above 1.25", 900, 1.26, true},
    };
    // One model serves all four cases; only the bar is built anew for each.
    auto &screen = open();
    ASSERT_TRUE(settled(screen));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        // The scale is written into the QML source, so the bar has it from the start.
        // `QByteArray::number` gives 1.26 as "1.26" and 1.0 as "1", both valid QML numbers.
        const QByteArray bar = "import QtQuick\nimport App.Chats\nChatTitleBar { textScale: "
            + QByteArray::number(c.scale) + " }";
        QmlScene scene(bar, {c.width, 72}, with(screen));
        ASSERT_TRUE(scene.root());
        // The menu button and the two controls it replaces are opposites: exactly one side shows.
        // Call and search stay in the bar at every width and scale.
        EXPECT_EQ(shown(scene.item("chatMore")), c.narrow);
        EXPECT_EQ(shown(scene.item("chatVideo")), !c.narrow);
        EXPECT_EQ(shown(scene.item("chatTimer")), !c.narrow);
        EXPECT_TRUE(shown(scene.item("chatCall")));
        EXPECT_TRUE(shown(scene.item("chatSearch")));
        // No calls yet: both call controls stay disabled.
        EXPECT_FALSE(scene.item("chatCall")->isEnabled());
    }
}

TEST_F(ChatScreenViewTest, WideAndNarrowScreensShowTheChat)
{
    // Sent before the chat is opened, so both messages belong to what the screen first loads.
    bobSends({"Привет! Как дела?", "Смотри https://example.org/news"});
    auto &screen = open();
    ASSERT_TRUE(settled(screen));
    {
        // The block destroys this window before the next one is built over the same model.
        QmlScene scene(kScreen, {900, 640}, with(screen));
        ASSERT_TRUE(scene.root());
        EXPECT_EQ(textOf(scene.item("chatTitle")), QStringLiteral("Борис"));
        EXPECT_EQ(textOf(scene.item("chatSubtitle")), QStringLiteral("@bob"));
        EXPECT_EQ(textOf(scene.item("encryptionStatusText")),
            QStringLiteral("Сквозное шифрование · код собеседника ещё не проверен"));
        EXPECT_FALSE(shown(scene.item("chatErrorRow")));
        EXPECT_FALSE(scene.item("chatAvatarTap")->property("enabled").toBool()) << "no avatar id";
        // A short chat stands at its newest end: no jump button, unread messages or not.
        QTest::qWait(300);
        scene.settleLayout();
        // The button is judged by its enabled state, not by visibility.
        EXPECT_FALSE(scene.item("jumpToLatest")->isEnabled());
        scene.screenshot(QStringLiteral("chat_screen_wide"));
    }
    {
        // The largest text size in the narrow window.
        QmlScene scene(R"(
import QtQuick
import App.Chats
import Vesk.Presentation
ChatScreen { embedded: false; Component.onCompleted: Theme.textScale = 1.3 }
)",
            {360, 640}, with(screen));
        ASSERT_TRUE(scene.root());
        // The text scale changes only when the component completes, after its bindings first ran,
        // so the layout has to settle again before the picture.
        scene.settleLayout();
        scene.screenshot(QStringLiteral("chat_screen_narrow_largest"));
    }
    // 420 px is below the title bar's 680 px limit, so the timer, the video call and other actions
    // are reached through the menu.
    QmlScene scene(kScreen, {420, 640}, with(screen));
    ASSERT_TRUE(scene.root());
    EXPECT_TRUE(shown(scene.item("chatMore")));
    scene.click(scene.item("chatMore"));
    EXPECT_TRUE(shown(scene.item("chatMenuTimer")));
    // No period has been set in this chat, so the row says the timer is off.
    EXPECT_EQ(textOf(scene.item("chatMenuTimerLabel")), QStringLiteral("Выключены"));
    // A row that can do nothing now looks it: calls are not available yet.
    const auto dimmed = [&](const char *name) {
        // The dimming is read from the row's content item. A missing row or content item counts as
        // not dimmed, so the enabled state is checked beside the look.
        auto *entry = scene.item(name);
        auto *label = entry ? entry->property("contentItem").value<QQuickItem *>() : nullptr;
        return label && label->opacity() < 1.0;
    };
    EXPECT_FALSE(scene.item("chatMenuVideo")->isEnabled());
    EXPECT_TRUE(dimmed("chatMenuVideo"));
    EXPECT_TRUE(scene.item("chatMenuRefresh")->isEnabled());
    EXPECT_FALSE(dimmed("chatMenuRefresh"));
    // This does not fix whether the row is enabled, only that its look agrees with its state.
    EXPECT_EQ(dimmed("chatMenuSafety"), !scene.item("chatMenuSafety")->isEnabled());
    scene.screenshot(QStringLiteral("chat_screen_narrow_menu"));
}

// A chat longer than its view opens at its newest end, and from there the wheel and PageUp bring
// older messages into view; PageDown goes back toward the newest.
TEST_F(ChatScreenViewTest, TheWheelAndPageUpScrollBackFromTheNewestEnd)
{
    // Rows of one, two and three lines: the rows made above the view as it moves change the
    // content's height.
    for (int i = 0; i < 60; ++i)
        send(a, bob.id,
            "Сообщение " + std::to_string(i) + (i % 3 == 1 ? "\nвторая строка" : "")
                + (i % 3 == 2 ? "\nвторая строка\nи третья" : ""));
    // The whole chat has to be sent before the screen opens, so its opening position is judged on
    // a finished history.
    ASSERT_TRUE(sentAll(a, bob.id));
    auto &screen = open();
    ASSERT_TRUE(settled(screen));
    QmlScene scene(kScreen, {480, 640}, with(screen));
    ASSERT_TRUE(scene.root());
    auto *list = scene.item("chatTimeline");
    ASSERT_TRUE(list);
    // Zero at the newest end, growing as the view moves toward older messages.
    const auto offset = [&] { return list->property("offsetFromEnd").toReal(); };
    // More than two view heights of content leave room for the wheel and for PageUp to move
    // without reaching the top. The offset may be up to 1 px because positions are fractional.
    ASSERT_TRUE(spinUntil([&] {
        scene.settleLayout();
        return list->property("contentHeight").toReal() > 2 * list->height() && offset() <= 1;
    })) << "opens at the newest end, offset "
        << offset();
    // The row at the view's top edge: a smaller one is an older message.
    const auto topRow = [&] {
        int row = -1;
        // `indexAt` takes content coordinates, so `contentY` is added; the extra pixel puts the
        // point just inside the view. The row stays -1 if the call fails or no row lies there.
        QMetaObject::invokeMethod(list, "indexAt", Q_RETURN_ARG(int, row),
            Q_ARG(qreal, list->width() / 2), Q_ARG(qreal, list->property("contentY").toReal() + 1));
        return row;
    };
    // The result of the wait is not checked: after two seconds the test goes on, and the
    // comparisons that follow decide.
    const auto settleScroll = [&] {
        // A wheel step animates: wait until the view stands still.
        spinUntil([&] { return !list->property("moving").toBool(); }, std::chrono::seconds(2));
        scene.settleLayout();
    };
    const int atEnd = topRow();
    // With row 0 at the top edge there would be no older row to scroll to, and the comparisons
    // below could not hold.
    ASSERT_GT(atEnd, 0);

    // Three notches of a wheel, a notch every 100 ms as a hand turns it: the view reads the
    // wheel's speed from the events' times.
    const QPointF centre = list->mapToScene(QPointF(list->width() / 2, list->height() / 2));
    for (int notch = 0; notch < 3; ++notch) {
        // An angle of 120 is one notch, and a positive one turns toward older messages. The empty
        // pixel delta and `NoScrollPhase` make it a mouse wheel rather than a touchpad.
        QWheelEvent wheel(centre, scene.window().mapToGlobal(centre), QPoint(), QPoint(0, 120),
            Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        // The notches carry the times 100000, 100100 and 100200 ms; the wait below keeps real time
        // in step with them.
        wheel.setTimestamp(100'000 + notch * 100);
        QCoreApplication::sendEvent(&scene.window(), &wheel);
        QTest::qWait(100);
    }
    settleScroll();
    const int afterWheel = topRow();
    EXPECT_LT(afterWheel, atEnd) << "offset from the end " << offset();
    // The timeline tests count up to 48 px as being at the end, so this move is clearly away from
    // it.
    EXPECT_GT(offset(), 48);

    scene.press(Qt::Key_PageUp);
    settleScroll();
    const int afterPageUp = topRow();
    EXPECT_LT(afterPageUp, afterWheel) << "offset from the end " << offset();

    // Stops as soon as the end is reached. The limit of ten pages turns a view that does not move
    // into a failed check instead of an endless loop.
    for (int page = 0; page < 10 && offset() > 1; ++page) {
        scene.press(Qt::Key_PageDown);
        settleScroll();
    }
    EXPECT_LE(offset(), 1);
}

// End and Ctrl+End take the chat to its newest end, Home and Ctrl+Home to the oldest message
// loaded, from the empty composer as from a button; a composer holding text keeps them for its
// caret.
TEST_F(ChatScreenViewTest, EndAndHomeGoToTheChatsEnds)
{
    for (int i = 0; i < 60; ++i)
        send(a, bob.id, "Сообщение " + std::to_string(i));
    ASSERT_TRUE(sentAll(a, bob.id));
    auto &screen = open();
    ASSERT_TRUE(settled(screen));
    // The composer's input and buttons are used below, so the companions are set before the scene
    // is built.
    screen.setCompanions(new ChatComposerModel(screen.controller(), bob.id, QStringLiteral("Борис"),
                             ChatComposerHost {}, &screen),
        new ChatMessageActions(
            screen.controller(), bob.id, QStringLiteral("Борис"), ChatActionsHost {}, &screen));
    QmlScene scene(kScreen, {480, 640}, with(screen));
    ASSERT_TRUE(scene.root());
    // In Qt Quick an item has active focus only while its window is active, so the focus checks
    // depend on this.
    scene.window().requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&scene.window()));
    auto *list = scene.item("chatTimeline");
    QQuickItem *input = nullptr;
    ASSERT_TRUE(list);
    // The input may appear later than the root item, so each try looks it up again and keeps what
    // it found.
    ASSERT_TRUE(spinUntil([&] { return (input = scene.item("composerInput")) != nullptr; }));
    const auto offset = [&] { return list->property("offsetFromEnd").toReal(); };
    // Distance from the oldest end. A list view may move `originY` away from 0 as it learns its
    // rows' heights, and at the top `contentY` equals `originY` minus the margin. With an origin
    // of -500 and a margin of 12, the top is at -512 and gives 0.
    const auto fromTop = [&] {
        return list->property("contentY").toReal() - list->property("originY").toReal()
            + list->property("topMargin").toReal();
    };
    ASSERT_TRUE(spinUntil([&] {
        scene.settleLayout();
        return list->property("contentHeight").toReal() > 3 * list->height() && offset() <= 1;
    }));
    // The composer has to take the keyboard by itself before the cases start moving the focus.
    ASSERT_TRUE(spinUntil([&] { return input->hasActiveFocus(); }));
    // Puts the view halfway down the content. `stuck` is cleared before the move, and the checks
    // then require more than one view height on both sides, so neither end can be reached by a
    // small shift.
    const auto middle = [&] {
        const qreal top = list->property("originY").toReal();
        list->setProperty("stuck", false);
        list->setProperty("contentY", top + list->property("contentHeight").toReal() / 2);
        scene.settleLayout();
        ASSERT_GT(offset(), list->height());
        ASSERT_GT(fromTop(), list->height());
    };

    const struct
    {
        const char *why;
        const char *focus;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        bool newest;
    } cases[] = {
        {"End in the empty composer", "composerInput", Qt::Key_End, Qt::NoModifier, true},
        {"Ctrl+End in the empty composer", "composerInput", Qt::Key_End, Qt::ControlModifier, true},
        {"Home in the empty composer", "composerInput", Qt::Key_Home, Qt::NoModifier, false},
        {"Ctrl+Home in the empty composer", "composerInput", Qt::Key_Home, Qt::ControlModifier,
            false},
        {"End on a button", "composerEmoji", Qt::Key_End, Qt::NoModifier, true},
        {"Ctrl+Home on a button", "composerEmoji", Qt::Key_Home, Qt::ControlModifier, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        // Each case starts from the middle again. Otherwise the second End would pass without
        // moving anything, as the first had already reached the end.
        middle();
        // Focus is given with the reason a Tab press would have, as for someone working from the
        // keyboard.
        scene.item(c.focus)->forceActiveFocus(Qt::TabFocusReason);
        QTest::keyClick(&scene.window(), c.key, c.modifiers);
        scene.settleLayout();
        if (c.newest)
            EXPECT_LE(offset(), 1);
        else
            EXPECT_LE(fromTop(), 1);
        EXPECT_TRUE(scene.item(c.focus)->hasActiveFocus()) << "the keyboard stays";
    }

    // Text in the composer: the keys move its caret, the chat stays where it is.
    middle();
    // Read before the typing, so the last check covers the typing as well as the four key presses.
    const qreal before = list->property("contentY").toReal();
    scene.type(input, QStringLiteral("абв"));
    for (const auto modifiers : {Qt::NoModifier, Qt::ControlModifier}) {
        QTest::keyClick(&scene.window(), Qt::Key_Home, modifiers);
        EXPECT_EQ(input->property("cursorPosition").toInt(), 0);
        QTest::keyClick(&scene.window(), Qt::Key_End, modifiers);
        // Three characters were typed, so the caret's ends are 0 and 3.
        EXPECT_EQ(input->property("cursorPosition").toInt(), 3);
    }
    scene.settleLayout();
    EXPECT_EQ(list->property("contentY").toReal(), before);
}

// With nothing of its own to close, Escape from the composer takes a chat shown as a page back;
// the chat in the home's pane stays.
TEST_F(ChatScreenViewTest, EscapeGoesBackFromAChatPageOnly)
{
    auto &screen = open();
    ASSERT_TRUE(settled(screen));
    screen.setCompanions(new ChatComposerModel(screen.controller(), bob.id, QStringLiteral("Борис"),
                             ChatComposerHost {}, &screen),
        new ChatMessageActions(
            screen.controller(), bob.id, QStringLiteral("Борис"), ChatActionsHost {}, &screen));
    for (const bool embedded : {false, true}) {
        SCOPED_TRACE(embedded ? "pane" : "page");
        // `with` returns a new map each time, so the value added here holds for this pass only.
        auto properties = with(screen);
        properties.insert(QStringLiteral("embedded"), embedded);
        QmlScene scene(kScreen, {420, 640}, properties);
        ASSERT_TRUE(scene.root());
        scene.window().requestActivate();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&scene.window()));
        QSignalSpy back(scene.root(), SIGNAL(back()));
        // Escape has to start from the composer. `inherits` also accepts types derived from
        // QQuickTextEdit, such as the TextArea control.
        ASSERT_TRUE(spinUntil([&] {
            auto *focused = scene.window().activeFocusItem();
            return focused && focused->inherits("QQuickTextEdit");
        })) << "the composer takes the keyboard";
        scene.press(Qt::Key_Escape);
        // Exactly one signal for a page: going back twice would fail as well.
        EXPECT_EQ(back.size(), embedded ? 0 : 1);
    }
}

// Needs no chat model. The only check is that the lines load; their look is left to the
// screenshot, which has verified and unverified lines and one long enough to include the timer.
TEST_F(ChatScreenViewTest, StatusLineVariants)
{
    const QByteArray lines = R"(
import QtQuick
import App.Chats
Column {
    width: 480
    EncryptionStatusLine { width: 480; text: "Сквозное шифрование · код проверен"; verified: true }
    EncryptionStatusLine { width: 480; text: "Сквозное шифрование · эмодзи сверены"; verified: true }
    EncryptionStatusLine { width: 480; text: "Сквозное шифрование · код собеседника ещё не проверен" }
    EncryptionStatusLine {
        width: 480
        text: "Сквозное шифрование · код проверен · исчезающие: 1 час"
        verified: true
    }
}
)";
    QmlScene scene(lines, {480, 160});
    ASSERT_TRUE(scene.root());
    scene.screenshot(QStringLiteral("chat_status_lines"));
}

TEST_F(ChatScreenViewTest, TheErrorRowRetriesAndTheTimerDialogChangesThePeriod)
{
    auto &screen = open();
    ASSERT_TRUE(settled(screen));
    QmlScene scene(kScreen, {900, 640}, with(screen));
    ASSERT_TRUE(scene.root());

    // A refused message leaves the chat's error; "Повторить" runs a refresh that clears it.
    EXPECT_FALSE(*settle(screen.controller()->enqueue("   ")).value);
    scene.settleLayout();
    ASSERT_TRUE(shown(scene.item("chatErrorRow")));
    // Three spaces would fit the length limits by a plain count, yet they are refused: a blank
    // text counts as empty.
    EXPECT_EQ(
        textOf(scene.item("chatErrorText")), QStringLiteral("Введите от 1 до 8000 символов."));
    scene.screenshot(QStringLiteral("chat_screen_error"));
    scene.click(scene.item("chatErrorRetry"));
    // Waits for the refresh to end and for the error to go; only then can the row be expected to
    // disappear.
    ASSERT_TRUE(spinUntil([&] { return idle(screen) && !screen.controller()->state().error; }));
    scene.settleLayout();
    EXPECT_FALSE(shown(scene.item("chatErrorRow")));

    scene.click(scene.item("chatTimer"));
    // Looked up as a plain QObject, because popups in Qt Quick Controls are not QQuickItems.
    auto *dialog = scene.root()->findChild<QObject *>("timerDialog");
    ASSERT_TRUE(dialog);
    EXPECT_TRUE(dialog->property("visible").toBool());
    scene.screenshot(QStringLiteral("chat_timer_dialog"));
    scene.click(scene.item("timerOption-3600"));
    EXPECT_FALSE(dialog->property("visible").toBool());
    // The dialog closes at the click, but the new period arrives later, so the model is polled.
    // 3600 seconds then read as "1 час" in the status line.
    ASSERT_TRUE(spinUntil([&] { return idle(screen) && screen.chat()["ttl"].toInt() == 3600; }));
    scene.settleLayout();
    EXPECT_EQ(textOf(scene.item("encryptionStatusText")),
        QStringLiteral(
            "Сквозное шифрование · код собеседника ещё не проверен · исчезающие: 1 час"));
    scene.screenshot(QStringLiteral("chat_screen_timer_set"));
}

TEST_F(ChatScreenViewTest, SearchShowsItsCountAndEscapeClosesIt)
{
    bobSends({"Погода сегодня", "а завтра ПОГОДА", "ничего общего"});
    auto &screen = open();
    ASSERT_TRUE(settled(screen));
    QmlScene scene(kScreen, {900, 640}, with(screen));
    ASSERT_TRUE(scene.root());

    scene.click(scene.item("chatSearch"));
    ASSERT_TRUE(shown(scene.item("chatSearchBar")));
    EXPECT_FALSE(shown(scene.item("chatTitleBar")));
    EXPECT_FALSE(shown(scene.item("chatSearchCountRow"))) << "no query yet";
    scene.type(scene.item("chatSearchField"), QStringLiteral("погода"));
    // Matching ignores case, so two of the three messages match. Counting starts from the newest
    // match, "а завтра ПОГОДА", which is why the way to newer ones is disabled and the way to
    // older ones is open.
    EXPECT_EQ(textOf(scene.item("chatSearchCount")), QStringLiteral("1 из 2"));
    EXPECT_FALSE(scene.item("chatSearchNewer")->isEnabled());
    EXPECT_TRUE(scene.item("chatSearchOlder")->isEnabled());
    scene.screenshot(QStringLiteral("chat_search_matches"));
    scene.click(scene.item("chatSearchOlder"));
    EXPECT_EQ(textOf(scene.item("chatSearchCount")), QStringLiteral("2 из 2"));
    // None of the three messages contains this letter, so the query cannot match any more.
    scene.type(scene.item("chatSearchField"), QStringLiteral("ы"));
    EXPECT_EQ(textOf(scene.item("chatSearchCount")), QStringLiteral("Ничего не найдено"));
    scene.screenshot(QStringLiteral("chat_search_nothing"));

    scene.press(Qt::Key_Escape);
    EXPECT_FALSE(screen.search()->searching());
    EXPECT_TRUE(shown(scene.item("chatTitleBar")));
}

TEST_F(ChatScreenViewTest, ALinkOpensOnlyAfterConfirmation)
{
    auto &screen = open();
    ASSERT_TRUE(settled(screen));
    QmlScene scene(kScreen, {900, 640}, with(screen));
    ASSERT_TRUE(scene.root());
    auto *dialogs = scene.root()->findChild<QObject *>("chatDialogs");
    ASSERT_TRUE(dialogs);
    // A QML function with untyped parameters takes QVariants, so the argument has to be passed as
    // one for the call to be found.
    QMetaObject::invokeMethod(
        dialogs, "askLink", Q_ARG(QVariant, QStringLiteral("https://example.org/a")));
    scene.settleLayout();
    EXPECT_EQ(textOf(scene.item("openLinkAddress")), QStringLiteral("https://example.org/a"));
    scene.screenshot(QStringLiteral("chat_link_dialog"));
    scene.click(scene.item("openLinkCancel"));
    // `opened` collects the addresses handed over for opening. It is still empty after the cancel,
    // and exactly one entry after the confirmation shows the cancelled request left nothing
    // behind.
    EXPECT_TRUE(opened.empty());
    QMetaObject::invokeMethod(
        dialogs, "askLink", Q_ARG(QVariant, QStringLiteral("https://example.org/a")));
    scene.click(scene.item("openLinkConfirm"));
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened.front(), QStringLiteral("https://example.org/a"));
}

TEST_F(ChatScreenViewTest, TheComposerAndTheSelectionBarComeFromTheirModels)
{
    bobSends({"первое", "второе"});
    auto &screen = open();
    ASSERT_TRUE(settled(screen));
    auto *composer = new ChatComposerModel(
        screen.controller(), bob.id, QStringLiteral("Борис"), ChatComposerHost {}, &screen);
    auto *actions = new ChatMessageActions(
        screen.controller(), bob.id, QStringLiteral("Борис"), ChatActionsHost {}, &screen);
    screen.setCompanions(composer, actions);
    QmlScene scene(kScreen, {900, 640}, with(screen));
    ASSERT_TRUE(scene.root());
    auto *composerSlot = scene.item("chatComposerSlot");
    ASSERT_TRUE(composerSlot);
    EXPECT_TRUE(composerSlot->isVisible());
    // A visible slot without a composer in it could still have no height, so the height is checked
    // too.
    EXPECT_GT(composerSlot->height(), 0);
    scene.screenshot(QStringLiteral("chat_screen_composer"));

    // A selected message puts the selection bar in the title bar's place, also over the search;
    // Escape clears the selection first, then closes the search.
    screen.search()->open();
    // The selection is made through the actions model; the bar on screen and the timeline row
    // below both have to follow it.
    actions->toggleSelection(QString::fromStdString(idOf(screen, "второе")));
    scene.settleLayout();
    EXPECT_TRUE(shown(scene.item("chatSelectionSlot")));
    EXPECT_FALSE(shown(scene.item("chatSearchBar")));
    EXPECT_FALSE(shown(scene.item("chatTitleBar")));
    const auto row = screen.timeline()->rowOf(QString::fromStdString(idOf(screen, "второе")));
    EXPECT_TRUE(screen.timeline()->index(row).data(ChatTimelineModel::SelectedRole).toBool());
    scene.screenshot(QStringLiteral("chat_screen_selection"));
    // Focus is moved to the screen itself, so Escape reaches the screen's own handling and not a
    // text field that might use it first.
    scene.root()->forceActiveFocus();
    scene.press(Qt::Key_Escape);
    EXPECT_FALSE(actions->hasSelection());
    EXPECT_TRUE(shown(scene.item("chatSearchBar")));
    EXPECT_FALSE(shown(scene.item("chatComposerSlot"))) << "hidden while searching";
    scene.root()->forceActiveFocus();
    scene.press(Qt::Key_Escape);
    EXPECT_FALSE(screen.search()->searching());
    EXPECT_TRUE(shown(scene.item("chatComposerSlot")));
}

} // namespace
