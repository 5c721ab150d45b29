// The home's chat between the narrow window's page and the wide window's pane: it follows the
// window, waits for what holds it, and what was read on one screen is read on the next.
#include "home_chat_pane.h"

#include <QtQml/qqmlextensionplugin.h>

Q_IMPORT_QML_PLUGIN(App_RootPlugin)
Q_IMPORT_QML_PLUGIN(App_ChatsPlugin)

namespace app::test {
namespace {

// A chat opened as a page in the narrow window moves into the pane when the window is widened:
// the wide home shows the list beside it, not the chat over the whole window. Narrowed again,
// the chat stays open as a page. Wherever it is, its composer has the keyboard.
TEST_F(HomeChatPaneTest, AnOpenChatFollowsTheWindowBetweenPageAndPane)
{
    const auto pair = friends();
    const auto &me = pair.first;
    const auto &other = pair.second;
    openHome(me, QSize(600, 700));
    const std::string line = "contactLine-" + other.id;
    ASSERT_TRUE(lineShown(line));
    scene->click(scene->item(line.c_str()));
    auto *navigator = scene->item("navigator");
    ASSERT_TRUE(spinUntil([&] {
        return navigator->property("depth").toInt() == 2 && !navigator->property("busy").toBool();
    }));
    ASSERT_TRUE(chatModel(navigator));
    scene->screenshot("home-narrow-chat-page");
    // The composer of the chat shown under `where` has the keyboard: what is typed goes there.
    const auto composerTyped = [&](QQuickItem *where) {
        QQuickItem *owner = nullptr;
        const bool there = spinUntil([&] {
            owner = scene->window().activeFocusItem();
            return owner && owner->objectName() == QLatin1String("composerInput") && where
                && where->isAncestorOf(owner);
        });
        if (!there)
            ADD_FAILURE() << "the keyboard is at "
                          << (owner ? qPrintable(QStringLiteral("%1 (%2)").arg(
                                  owner->metaObject()->className(), owner->objectName()))
                                    : "nothing");
        return there;
    };
    EXPECT_TRUE(composerTyped(navigator->property("currentItem").value<QQuickItem *>()));

    const auto resize = [&](QSize size) {
        scene->window().resize(size);
        scene->root()->setSize(size);
    };
    // Twice: the page that narrowing made must widen back into the pane as well.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        resize(QSize(1100, 700));
        ASSERT_TRUE(spinUntil([&] {
            QObject *pane = chatModel(scene->item("conversationPane"));
            return navigator->property("depth").toInt() == 1 && pane
                && pane->property("peerId").toString() == QString::fromStdString(other.id);
        })) << "depth "
            << navigator->property("depth").toInt();
        // The list's lines come back with its next layout, which a loaded machine may hold.
        ASSERT_TRUE(spinUntil([&] { return scene->item(line.c_str()) != nullptr; }));
        EXPECT_TRUE(scene->item(line.c_str())->isVisible()) << "the list stands beside the chat";
        EXPECT_TRUE(composerTyped(scene->item("conversationPane")));
        if (round == 0)
            scene->screenshot("home-widened-chat-pane");

        resize(QSize(600, 700));
        ASSERT_TRUE(spinUntil([&] {
            QObject *page = chatModel(navigator);
            return navigator->property("depth").toInt() == 2
                && !navigator->property("busy").toBool() && page
                && page->property("peerId").toString() == QString::fromStdString(other.id);
        })) << "depth "
            << navigator->property("depth").toInt();
        EXPECT_TRUE(composerTyped(navigator->property("currentItem").value<QQuickItem *>()));
    }
    scene->screenshot("home-narrowed-chat-page");
}

// Something over the narrow chat page when the window is widened: a menu of the page keeps the
// page until it closes (moving would throw it away), then the chat moves into the pane; the
// tool tip under the pointer holds nothing and keeps nothing back.
TEST_F(HomeChatPaneTest, AChatWidenedUnderSomethingOpenMovesOnceTheWindowIsClear)
{
    const auto pair = friends();
    const auto &me = pair.first;
    const auto &other = pair.second;
    const QSize narrow(600, 700);
    const QSize wide(1100, 700);
    openHome(me, narrow);
    const std::string line = "contactLine-" + other.id;
    ASSERT_TRUE(lineShown(line));
    scene->click(scene->item(line.c_str()));
    auto *navigator = scene->item("navigator");
    const auto resize = [&](QSize size) {
        scene->window().resize(size);
        scene->root()->setSize(size);
    };
    const auto onPage = [&] {
        QObject *page = chatModel(navigator);
        return navigator->property("depth").toInt() == 2 && !navigator->property("busy").toBool()
            && page && page->property("chat").toMap().value("loaded").toBool();
    };
    const auto inPane = [&] {
        QObject *pane = chatModel(scene->item("conversationPane"));
        return navigator->property("depth").toInt() == 1 && pane
            && pane->property("peerId").toString() == QString::fromStdString(other.id);
    };
    // The window's overlay shows something: a popup, the tool tip.
    const auto overlayShows = [&] {
        for (QQuickItem *layer : scene->window().contentItem()->childItems()) {
            if (!layer->inherits("QQuickOverlay"))
                continue;
            for (QQuickItem *shown : layer->childItems()) {
                if (shown->isVisible())
                    return true;
            }
        }
        return false;
    };
    const struct
    {
        const char *why;
        const char *control; // hovered or clicked on the page
        bool menu;
    } cases[] = {
        {"the search button's tool tip", "chatSearch", false},
        {"the chat's menu", "chatMore", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        ASSERT_TRUE(spinUntil(onPage));
        scene->settleLayout();
        auto *page = navigator->property("currentItem").value<QQuickItem *>();
        ASSERT_TRUE(page);
        auto *control = page->findChild<QQuickItem *>(c.control);
        ASSERT_TRUE(control);
        const QPoint centre
            = control->mapToScene(QPointF(control->width() / 2, control->height() / 2)).toPoint();
        QObject *menu = nullptr;
        if (c.menu) {
            scene->click(control);
            menu = page->findChild<QObject *>("chatMoreMenu");
            ASSERT_TRUE(menu);
            ASSERT_TRUE(spinUntil([&] { return menu->property("opened").toBool(); }));
        } else {
            // As on a desktop with hover effects, which this platform turns off.
            control->setProperty("hoverEnabled", true);
            QTest::mouseMove(&scene->window(), centre);
        }
        ASSERT_TRUE(spinUntil(overlayShows)) << "nothing over the page";

        resize(wide);
        if (menu) {
            // Long enough for the move, had it been made.
            for (int frame = 0; frame < 10; ++frame)
                scene->settleLayout();
            EXPECT_TRUE(onPage()) << "the page went with its menu open";
            EXPECT_TRUE(menu->property("opened").toBool());
            QMetaObject::invokeMethod(menu, "close");
        }
        EXPECT_TRUE(spinUntil(inPane)) << "depth " << navigator->property("depth").toInt();
        QTest::mouseMove(&scene->window(), QPoint(1, 1));
        resize(narrow);
    }
}

// A message that comes while its chat is on screen and read there is not new: no divider marks
// it in the pane, in the page the narrowed window makes of the same conversation, nor in the pane
// that widening makes again, and nothing of it is left unread; also when the window changes
// before the screen that showed it got its read mark through (it goes with the window).
TEST_F(HomeChatPaneTest, AMessageReadOnScreenIsNotNewInTheScreensThatFollow)
{
    const auto pair = friends();
    const auto &me = pair.first;
    const auto &other = pair.second;
    const QSize narrow(600, 700);
    const QSize wide(1100, 700);
    openHome(me, wide);
    const std::string line = "contactLine-" + other.id;
    ASSERT_TRUE(lineShown(line));
    scene->click(scene->item(line.c_str()));
    auto *navigator = scene->item("navigator");
    // Where the chat is shown at this width, once open and loaded.
    const auto chatShown = [&](QSize size) -> QQuickItem * {
        QQuickItem *where = size == wide ? scene->item("conversationPane") : navigator;
        const int depth = size == wide ? 1 : 2;
        const bool ready = spinUntil(
            [&] {
                QObject *screen = chatModel(where);
                return navigator->property("depth").toInt() == depth
                    && !navigator->property("busy").toBool() && screen
                    && screen->property("chat").toMap().value("loaded").toBool();
            },
            std::chrono::seconds(30));
        return ready ? where : nullptr;
    };
    const auto resize = [&](QSize size) {
        scene->window().resize(size);
        scene->root()->setSize(size);
    };
    // Open and loaded before anything comes: what came before would be new.
    ASSERT_TRUE(chatShown(wide));

    auto sender = device(other);
    const struct
    {
        const char *why;
        const char *text;
        bool markedFirst; // the window changes once the read mark is through
    } cases[] = {
        {"the window changes once the mark is through", "пока ты читаешь", true},
        {"the window changes at once", "и сразу сужаешь окно", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        QQuickItem *pane = chatShown(wide);
        ASSERT_TRUE(pane);
        send(sender, me.id, c.text);
        ASSERT_TRUE(sentAll(sender, me.id));
        ASSERT_TRUE(arrives(pane, c.text));
        if (c.markedFirst) {
            ASSERT_TRUE(
                spinUntil([&] { return chatModel(pane)->property("unreadCount").toInt() == 0; }));
            scene->settleLayout();
            EXPECT_FALSE(divider(pane)) << "in the pane";
        }
        for (const QSize size : {narrow, wide}) {
            SCOPED_TRACE(size == narrow ? "narrowed" : "widened again");
            resize(size);
            QQuickItem *where = chatShown(size);
            ASSERT_TRUE(where);
            // Read from the first sight, not once this screen's own mark is through.
            EXPECT_EQ(chatModel(where)->property("unreadCount").toInt(), 0);
            ASSERT_TRUE(arrives(where, c.text));
            scene->settleLayout();
            EXPECT_FALSE(divider(where));
            EXPECT_TRUE(spinUntil([&] {
                return chatModel(where)->property("unreadCount").toInt() == 0;
            })) << "left unread";
            if (!c.markedFirst && size == narrow)
                scene->screenshot("home-narrowed-after-reading");
        }
    }
    stop(sender);
}

// The contact list is reloaded as messages and requests come. A resize meanwhile finds no
// contact to move the conversation with: it is moved once the list is back, never left behind
// as a full-window page on the wide window or lost from the narrow one.
TEST_F(HomeChatPaneTest, AResizeWhileTheListReloadsStillMovesTheChat)
{
    const auto pair = friends();
    const auto &me = pair.first;
    const auto &other = pair.second;
    const std::string line = "contactLine-" + other.id;
    const QSize narrow(600, 700);
    const QSize wide(1100, 700);
    const struct
    {
        const char *why;
        QSize from, to;
        int depth; // the navigator's depth once moved: 1 in the pane, 2 as a page
    } cases[] = {
        {"widened: into the pane", narrow, wide, 1},
        {"narrowed: out into a page", wide, narrow, 2}, // last: it ends on the page
    };
    bool first = true;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        if (first)
            openHome(me, c.from);
        first = false;
        scene->window().resize(c.from);
        scene->root()->setSize(c.from);
        auto *navigator = scene->item("navigator");
        ASSERT_TRUE(spinUntil([&] {
            return navigator->property("depth").toInt() == 1
                && !navigator->property("busy").toBool();
        }));
        ASSERT_TRUE(lineShown(line));
        scene->click(scene->item(line.c_str()));
        const int shownAt = c.depth == 1 ? 2 : 1;
        ASSERT_TRUE(spinUntil([&] {
            QQuickItem *where = shownAt == 1 ? scene->item("conversationPane") : navigator;
            return navigator->property("depth").toInt() == shownAt
                && !navigator->property("busy").toBool() && chatModel(where);
        }));

        QObject *home = scene->item("contactsScreen")->property("screenModel").value<QObject *>();
        ASSERT_TRUE(home);
        QMetaObject::invokeMethod(home, "reloadContacts");
        ASSERT_TRUE(home->property("loading").toBool());
        scene->window().resize(c.to);
        scene->root()->setSize(c.to);
        ASSERT_TRUE(spinUntil([&] {
            QQuickItem *where = c.depth == 1 ? scene->item("conversationPane") : navigator;
            QObject *chat = chatModel(where);
            return navigator->property("depth").toInt() == c.depth
                && !navigator->property("busy").toBool() && chat
                && chat->property("peerId").toString() == QString::fromStdString(other.id);
        })) << "depth "
            << navigator->property("depth").toInt();
    }
}

} // namespace
} // namespace app::test
