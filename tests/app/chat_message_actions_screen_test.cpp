// The message actions on screen over a real engine: the bottom sheet and the pop-up with their
// reaction row, the selection bar, and the forward and deletion dialogs, driven by clicks.
#include "application/chat_engine_fixture.h"
#include "features/chats/application/chat_controller.h"
#include "features/chats/presentation/chat_message_actions.h"
#include "qml_scene.h"

#include <QSignalSpy>
#include <QWindow>
#include <QtQml/qqmlextensionplugin.h>
#include <functional>

// Drives the message menu, the selection bar and their dialogs in a small QML scene, with real
// clicks and keys, against two signed-up accounts that have already exchanged messages. The
// fixture builds a controller for the one chat and a ChatMessageActions on top of it. The scene
// binds to that object, and its outcomes come back through the copied and notices lists, signal
// spies and the controller's state. Pop-ups open and close over time and reactions pass through
// the engine, so the tests spin until a property changes before they take the next step.
Q_IMPORT_QML_PLUGIN(App_ChatsPlugin)
Q_IMPORT_QML_PLUGIN(App_PhotosPlugin)

using namespace chats;
using namespace chats::test;
using app_testing::QmlScene;

namespace {

// The root's required property must be supplied when the scene is created, or creation fails. The
// selection bar shows only while something is selected, and the menu fills the root, so the menu's
// own x and y can be compared with window coordinates.
const QByteArray kScene = R"(
import QtQuick
import App.Chats

Item {
    id: root
    required property var actions
    Rectangle { anchors.fill: parent; color: "#F5FBF6" }
    ChatSelectionBar {
        width: parent.width
        visible: root.actions.hasSelection
        model: root.actions
    }
    MessageActionsMenu {
        objectName: "menu"
        anchors.fill: parent
        model: root.actions
    }
}
)";

// The QML side holds a bare pointer to actions. Each test keeps its scene as a local, so the scene
// is gone before TearDown destroys the object it points to.
class ChatMessageActionsScreenTest : public TwoContactsTest
{
protected:
    // The order gives the chat its fixed content: two own messages, confirmed as sent, then the
    // peer's answer. The tests need both kinds, because the menu entries and the deletion choices
    // differ between own and received messages.
    void SetUp() override
    {
        TwoContactsTest::SetUp();
        send(a, bob.id, "Встречаемся в шесть у входа");
        send(a, bob.id, "Возьми, пожалуйста, зонт");
        ASSERT_TRUE(sentAll(a, bob.id));
        send(b, alice.id, "Договорились!");
        ASSERT_TRUE(sentAll(b, alice.id));
        inbox(a);

        controller = attachedController(a, bob.id, quietControllerHost(a));
        ASSERT_TRUE(settle(controller->run(false)).succeeded());

        ChatActionsHost actionsHost;
        actionsHost.service = [this]() -> QCoro::Task<std::shared_ptr<ChatService>> {
            auto service = a.service; // a returned member would be moved from
            co_return service;
        };
        // The order matters: the index in an item name such as forwardTarget-0 follows this list,
        // so 0 is the peer of the open chat and 2 is the last entry. The last field is the title
        // that the forwarding notice repeats.
        actionsHost.targets = [this]() -> QCoro::Task<std::vector<ForwardTarget>> {
            co_return std::vector<ForwardTarget> {
                {QString::fromStdString(bob.id), "bob", "Борис Петров", {}, "Борис Петров"},
                {"5e6f7a8b-9c0d-4e1f-a2b3-c4d5e6f7a8b9", "anna", {}, {}, "anna"},
                {"7a8b9c0d-1e2f-4a3b-8c5d-6e7f8a9b0c1d", "kirill", "Кирилл", {}, "Кирилл"}};
        };
        actionsHost.ownName = [] { return std::optional<QString>("Алиса"); };
        // The co_return after the throw is never reached, but it makes the lambda a coroutine. The
        // exception is therefore kept in the task and reaches whoever awaits it, instead of
        // escaping from the call itself.
        actionsHost.photos = []() -> QCoro::Task<std::shared_ptr<ChatActionPhotos>> {
            throw std::runtime_error("no photos here");
            co_return std::shared_ptr<ChatActionPhotos>();
        };
        // Copied text lands in a list the tests can compare, so the system clipboard is left
        // alone.
        actionsHost.copyText = [this](const QString &text) { copied << text; };
        actions = std::make_unique<ChatMessageActions>(
            controller, bob.id, QStringLiteral("Борис Петров"), actionsHost);
        // The connection has no context object and ends with its sender. TearDown destroys the
        // sender while the notices list still exists, so the captured pointer stays valid.
        QObject::connect(actions.get(), &ChatMessageActions::notice,
            [this](const QString &text) { notices << text; });
    }

    // The actions go first because they share the controller, and the controller is disposed while
    // the engine beneath it is still up.
    void TearDown() override
    {
        actions.reset();
        controller->dispose();
        ChatEngineTest::TearDown();
    }

    // Looks through the controller's current view and gives the first visible message with exactly
    // this text. A hidden or missing message gives an empty string, which one test uses to detect
    // a deletion.
    QString idOf(const std::string &text) const
    {
        for (const auto &m : controller->state().view.messages) {
            if (m.visible() && m.text() == text)
                return QString::fromStdString(m.id());
        }
        return {};
    }

    // Pop-ups and dialogs are objects, not items.
    static QObject *popup(QmlScene &s, const char *name)
    {
        // Searches the whole object tree by objectName and gives null when nothing matches, so
        // callers assert the result before reading its properties.
        return s.root()->findChild<QObject *>(QString::fromLatin1(name));
    }

    std::unique_ptr<QmlScene> scene()
    {
        // The tests' coordinates depend on this size: (410, 630) is a spot near the bottom right
        // corner, and the edge test checks against a 420 by 640 rectangle.
        return std::make_unique<QmlScene>(kScene, QSize(420, 640),
            QVariantMap {{"actions", QVariant::fromValue<QObject *>(actions.get())}});
    }

    std::shared_ptr<ChatController> controller;
    std::unique_ptr<ChatMessageActions> actions;
    QStringList copied;
    QStringList notices;
};

TEST_F(ChatMessageActionsScreenTest, TheSheetAndThePopUpListTheActionsUnderTheReactions)
{
    const auto s = scene();
    ASSERT_TRUE(s->root());
    const auto own = idOf("Встречаемся в шесть у входа");
    const auto theirs = idOf("Договорились!");

    // A long press: the bottom sheet.
    actions->openActions(own, {}, false);
    s->settleLayout();
    auto *menu = popup(*s, "messageActionsPopup");
    ASSERT_TRUE(menu);
    ASSERT_TRUE(menu->property("opened").toBool());
    for (const char *name : {"reactionButton-0", "reactionButton-7", "messageAction-reply",
             "messageAction-edit", "messageAction-hide", "messageAction-delete"})
        EXPECT_TRUE(s->item(name)) << name;
    s->screenshot("message_actions_sheet");
    s->click(s->item("messageAction-copy"));
    EXPECT_EQ(copied, QStringList {"Встречаемся в шесть у входа"});
    EXPECT_EQ(notices, QStringList {"Текст скопирован"});
    // A pop-up stays visible while it is closing, so this waits for the close to end before the
    // same object is opened again in its other form.
    ASSERT_TRUE(spinUntil([&] { return !menu->property("visible").toBool(); }));

    // A secondary click: the pop-up at the point, the peer's message without edit.
    const QPoint point = s->window().mapToGlobal(QPoint(60, 200));
    actions->openActions(theirs, point, true);
    s->settleLayout();
    ASSERT_TRUE(spinUntil([&] { return menu->property("opened").toBool(); }));
    // Passes both when the entry does not exist and when it exists but is hidden.
    EXPECT_FALSE(s->item("messageAction-edit") && s->item("messageAction-edit")->isVisible());
    EXPECT_NEAR(menu->property("x").toReal(), 60, 2);
    EXPECT_NEAR(menu->property("y").toReal(), 200, 2);
    s->screenshot("message_actions_popup");
    s->click(s->item("reactionButton-1"));
    // The expected text is the heart followed by its variation selector, two code points; a bare
    // U+2764 would not compare equal.
    ASSERT_TRUE(spinUntil([&] { return actions->ownReaction(theirs) == "\u2764\uFE0F"; }));

    // Reopened, the own reaction is marked and takes it back.
    actions->openActions(theirs, point, true);
    s->settleLayout();
    s->screenshot("message_actions_popup_own_reaction");
    s->click(s->item("reactionButton-1"));
    ASSERT_TRUE(spinUntil([&] { return actions->ownReaction(theirs).isEmpty(); }));
}

// The keyboard walks the entries with the arrows, the entry it holds and the one under the pointer
// stand out, and Enter chooses the held one.
TEST_F(ChatMessageActionsScreenTest, TheKeyboardAndThePointerHighlightTheEntries)
{
    const auto s = scene();
    ASSERT_TRUE(s->root());
    // Key presses reach the focused item only in an active window, so activation is awaited before
    // any key is sent.
    s->window().requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&s->window()));
    actions->openActions(idOf("Встречаемся в шесть у входа"), {}, false);
    auto *menu = popup(*s, "messageActionsPopup");
    ASSERT_TRUE(menu);
    ASSERT_TRUE(spinUntil([&] { return menu->property("opened").toBool(); }));
    s->settleLayout();
    const std::vector<QString> names {"messageAction-reply", "messageAction-copy"};
    // An entry counts as highlighted when its background item is visible. A missing entry or
    // background counts as not highlighted.
    const auto lit = [&](const QString &name) {
        auto *entry = s->item(name.toUtf8().constData());
        auto *shade = entry ? entry->property("background").value<QQuickItem *>() : nullptr;
        return shade && shade->isVisible();
    };
    const auto focusedName = [&] {
        auto *item = s->window().activeFocusItem();
        return item ? item->objectName() : QString();
    };
    // Opening the menu alone must not highlight an entry.
    for (const auto &name : names)
        EXPECT_FALSE(lit(name)) << name.toStdString();

    s->press(Qt::Key_Down);
    EXPECT_EQ(focusedName(), names[0]);
    EXPECT_TRUE(lit(names[0]));
    s->screenshot("message_actions_keyboard");
    s->press(Qt::Key_Down);
    EXPECT_EQ(focusedName(), names[1]);
    EXPECT_TRUE(lit(names[1]));
    EXPECT_FALSE(lit(names[0]));
    s->press(Qt::Key_Up);
    EXPECT_EQ(focusedName(), names[0]);

    auto *remove = s->item("messageAction-delete");
    ASSERT_TRUE(remove);
    // The pointer is first parked in the corner, so that the second move enters the entry from
    // outside.
    QTest::mouseMove(&s->window(), QPoint(2, 2));
    QTest::mouseMove(&s->window(),
        remove->mapToScene(QPointF(remove->width() / 2, remove->height() / 2)).toPoint());
    EXPECT_TRUE(spinUntil([&] { return lit("messageAction-delete"); })) << "under the pointer";

    // Hovering must not move the keyboard's place: focus was on reply, so Down goes to copy
    // although the pointer rests on delete. Enter then copies the text, which shows that the
    // focused entry wins over the hovered one.
    s->press(Qt::Key_Down);
    ASSERT_EQ(focusedName(), names[1]);
    s->press(Qt::Key_Return);
    EXPECT_EQ(copied, QStringList {"Встречаемся в шесть у входа"});
    EXPECT_TRUE(spinUntil([&] { return !menu->property("visible").toBool(); }));
}

// Whatever way the keyboard reaches an entry, that entry is drawn as held, and Enter chooses
// only a drawn entry: a press that ends off the menu, a secondary press on an entry and the
// window's return from the background leave no entry that Enter would choose unseen.
TEST_F(ChatMessageActionsScreenTest, EnterChoosesOnlyTheEntryDrawnAsHeld)
{
    const auto s = scene();
    ASSERT_TRUE(s->root());
    s->window().requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&s->window()));
    const auto theirs = idOf("Договорились!");
    auto *menu = popup(*s, "messageActionsPopup");
    ASSERT_TRUE(menu);
    QSignalSpy replies(actions.get(), &ChatMessageActions::replyRequested);
    const auto centre = [](QQuickItem *item) {
        return item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
    };
    // Hands activation to a second window and takes it back. The lambda returns void because the
    // ASSERT macros need that, and a failed one leaves only the lambda, not the test.
    const auto awayAndBack = [&] {
        QWindow other;
        other.resize(100, 100);
        other.show();
        other.requestActivate();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
        s->window().requestActivate();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&s->window()));
    };
    // Stands in for a step a case does not need; calling an empty std::function would throw.
    const auto none = [] {};
    const struct
    {
        const char *why;
        // beforeDown runs with the menu open and no key pressed yet, afterDown once Down has put
        // the focus on an entry.
        std::function<void()> beforeDown, afterDown;
    } cases[] = {
        {"a press on the last entry released off the menu",
            [&] {
                // The peer's message: "Удалить у меня" is the last entry.
                auto *hide = s->item("messageAction-hide");
                ASSERT_TRUE(hide);
                QTest::mousePress(&s->window(), Qt::LeftButton, {}, centre(hide));
                // The release lands outside the menu, so the press does not choose the entry but
                // may still leave focus on it.
                QTest::mouseMove(&s->window(), QPoint(410, 630));
                QTest::mouseRelease(&s->window(), Qt::LeftButton, {}, QPoint(410, 630));
            },
            none},
        {"a secondary click on the last entry",
            [&] {
                auto *hide = s->item("messageAction-hide");
                ASSERT_TRUE(hide);
                QTest::mouseClick(&s->window(), Qt::RightButton, {}, centre(hide));
                // Takes the pointer off the entry, since its hover highlight uses the same
                // background that the check below reads for the keyboard.
                QTest::mouseMove(&s->window(), QPoint(410, 630));
            },
            none},
        {"the window gone to the background and back", none, awayAndBack},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        actions->openActions(theirs, s->window().mapToGlobal(QPoint(60, 200)), true);
        ASSERT_TRUE(spinUntil([&] { return menu->property("opened").toBool(); }));
        s->settleLayout();
        c.beforeDown();
        s->settleLayout();
        s->press(Qt::Key_Down);
        c.afterDown();
        s->settleLayout();
        auto *held = s->window().activeFocusItem();
        ASSERT_TRUE(held);
        ASSERT_TRUE(held->objectName().startsWith("messageAction-")) << "Down reached no entry";
        auto *shade = held->property("background").value<QQuickItem *>();
        ASSERT_TRUE(shade);
        EXPECT_TRUE(shade->isVisible()) << held->objectName().toStdString() << " is not drawn";
        // If the earlier press had left a place on the last entry, Down would continue from there
        // instead of starting at reply.
        EXPECT_EQ(held->objectName(), "messageAction-reply") << "Down starts at the first entry";

        // The spy keeps counting across the cases, so each one compares with its own starting
        // count and expects exactly one more reply.
        const auto before = replies.count();
        s->press(Qt::Key_Return);
        ASSERT_TRUE(spinUntil([&] { return !menu->property("visible").toBool(); }));
        EXPECT_EQ(replies.count(), before + 1);
        // Gives a late deletion time to show up; a message that is no longer visible would make
        // idOf return an empty string.
        QTest::qWait(100);
        EXPECT_FALSE(idOf("Договорились!").isEmpty()) << "a message was deleted unseen";
    }
}

// Opened at a point near the window's edges, the pop-up moves in so that all of it shows; its
// first opening included, before any earlier rows gave it a height.
TEST_F(ChatMessageActionsScreenTest, ThePopUpNearTheWindowsEdgesStaysInside)
{
    const auto s = scene();
    ASSERT_TRUE(s->root());
    // The first two points leave too little room below. With a pop-up more than 200 high in a
    // window of 640, the top must end up above 440, although the points ask for 630 and 600. The
    // third point has room and must be kept.
    const struct
    {
        const char *why;
        QPoint at;
        QString message;
    } cases[] = {
        {"own message at the bottom right", {400, 630}, idOf("Встречаемся в шесть у входа")},
        {"peer's message at the bottom left", {10, 600}, idOf("Договорились!")},
        {"own message near the top", {100, 60}, idOf("Возьми, пожалуйста, зонт")},
    };
    auto *menu = popup(*s, "messageActionsPopup");
    ASSERT_TRUE(menu);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        actions->openActions(c.message, s->window().mapToGlobal(c.at), true);
        s->settleLayout();
        ASSERT_TRUE(spinUntil([&] { return menu->property("opened").toBool(); }));
        s->settleLayout();
        const QRectF shown(menu->property("x").toReal(), menu->property("y").toReal(),
            menu->property("width").toReal(), menu->property("height").toReal());
        // Guards the next check: a pop-up whose rows are not laid out yet would fit inside the
        // window without having moved.
        EXPECT_GT(shown.height(), 200);
        EXPECT_TRUE(QRectF(0, 0, 420, 640).contains(shown))
            << shown.x() << "," << shown.y() << " " << shown.width() << "x" << shown.height();
        if (c.at.y() < 100) {
            EXPECT_NEAR(shown.y(), c.at.y(), 2) << "where there is room it opens at the point";
        }
        // The x values 400, 10 and 100 differ, so each case gets its own screenshot name.
        s->screenshot(QStringLiteral("message_actions_popup_edge_%1").arg(c.at.x()));
        s->press(Qt::Key_Escape);
        ASSERT_TRUE(spinUntil([&] { return !menu->property("visible").toBool(); }));
    }
}

// One selection is carried through three dialogs: cancelling a deletion must keep it, adding the
// peer's message must narrow the choices, and forwarding must end it.
TEST_F(ChatMessageActionsScreenTest, TheSelectionBarOpensTheDeletionAndForwardDialogs)
{
    const auto s = scene();
    ASSERT_TRUE(s->root());
    actions->toggleSelection(idOf("Возьми, пожалуйста, зонт"));
    actions->toggleSelection(idOf("Встречаемся в шесть у входа"));
    s->settleLayout();
    auto *title = s->item("selectionTitle");
    ASSERT_TRUE(title);
    EXPECT_EQ(title->property("text").toString(), "Выбрано: 2");
    s->screenshot("chat_selection_bar");

    // Own sent messages: both sides offered.
    s->click(s->item("selectionDelete"));
    auto *dialog = popup(*s, "deleteMessagesDialog");
    ASSERT_TRUE(dialog);
    ASSERT_TRUE(spinUntil([&] { return dialog->property("opened").toBool(); }));
    EXPECT_EQ(dialog->property("title").toString(), "Удалить сообщения: 2?");
    EXPECT_TRUE(s->item("deleteForBoth")->isVisible());
    s->screenshot("delete_messages_dialog_both");
    s->click(s->item("deleteCancel"));
    ASSERT_TRUE(spinUntil([&] { return !dialog->property("visible").toBool(); }));
    // Cancel closes the dialog without touching the selection, so the next step builds on these
    // two messages and makes it three.
    EXPECT_EQ(actions->selectionCount(), 2);

    // With the peer's message: only here.
    actions->toggleSelection(idOf("Договорились!"));
    s->click(s->item("selectionDelete"));
    ASSERT_TRUE(spinUntil([&] { return dialog->property("opened").toBool(); }));
    EXPECT_FALSE(s->item("deleteForBoth")->isVisible());
    EXPECT_EQ(s->item("deleteMessagesText")->property("text").toString(),
        "Сообщения будут скрыты только на этом устройстве.");
    s->screenshot("delete_messages_dialog_own_device");
    s->click(s->item("deleteCancel"));
    ASSERT_TRUE(spinUntil([&] { return !dialog->property("visible").toBool(); }));

    // Forward: the contacts with avatars; choosing one forwards and ends the selection.
    s->click(s->item("selectionForward"));
    auto *forward = popup(*s, "forwardDialog");
    ASSERT_TRUE(forward);
    ASSERT_TRUE(spinUntil([&] { return forward->property("opened").toBool(); }));
    s->settleLayout();
    ASSERT_TRUE(s->item("forwardTarget-2"));
    s->screenshot("forward_dialog");
    // The spy is attached before the click, so the single refresh request caused by the forward is
    // counted.
    QSignalSpy refresh(actions.get(), &ChatMessageActions::refreshRequested);
    s->click(s->item("forwardTarget-0"));
    // No earlier step here has raised a notice, so the first one to arrive marks the end of the
    // forward, and the checks below can follow it.
    ASSERT_TRUE(spinUntil([&] { return !notices.isEmpty(); }));
    EXPECT_EQ(notices.last(), "Переслано: Борис Петров");
    EXPECT_FALSE(actions->hasSelection());
    EXPECT_EQ(refresh.size(), 1);
    s->settleLayout();
    EXPECT_FALSE(s->item("chatSelectionBar")->isVisible());
}

} // namespace
