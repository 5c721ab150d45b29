// A chat whose messages came while it was closed opens at the first of them under the "Новые
// сообщения" divider, and only what the reader saw is marked read.
#include "home_chat_pane.h"

#include <QAbstractItemModel>
#include <QtQml/qqmlextensionplugin.h>

Q_IMPORT_QML_PLUGIN(App_RootPlugin)
Q_IMPORT_QML_PLUGIN(App_ChatsPlugin)

namespace app::test {
namespace {

std::string numbered(int i)
{
    return "новое " + std::to_string(i);
}

// The open chat's timeline under `inside`.
QQuickItem *timelineIn(QQuickItem *inside)
{
    return inside ? inside->findChild<QQuickItem *>(QStringLiteral("chatTimeline")) : nullptr;
}

// Whether `item` lies wholly inside the visible area of `list`.
bool inView(QQuickItem *item, QQuickItem *list)
{
    if (!item || !list || !item->isVisible())
        return false;
    const QPointF top = item->mapToItem(list, QPointF(0, 0));
    return top.y() >= -0.5 && top.y() + item->height() <= list->height() + 0.5;
}

// The text of the message row right after the unread divider, empty when there is none.
QString firstUnreadText(QQuickItem *list)
{
    auto *rows = list ? list->property("model").value<QAbstractItemModel *>() : nullptr;
    if (!rows)
        return {};
    const auto roles = rows->roleNames();
    const int kind = roles.key("kind", -1);
    const int text = roles.key("plainText", -1);
    for (int row = 0; row + 1 < rows->rowCount(); ++row) {
        if (rows->data(rows->index(row, 0), kind).toString() == QLatin1String("unread"))
            return rows->data(rows->index(row + 1, 0), text).toString();
    }
    return {};
}

// Many messages come while their chat is closed, on a device that had it open in the pane before
// and on one that never opened it, as many as the chat's first page holds and more: the chat
// opens with the divider in view and the first of them under it, none is marked read until the
// reader reaches the newest end, and then all are.
TEST_F(HomeChatPaneTest, AChatWithManyUnreadOpensAtTheFirstUnreadUnderTheDivider)
{
    const auto me = signUp("anna");
    const struct
    {
        const char *why;
        const char *nickname;
        int unread;
        bool openedBefore;
    } cases[] = {
        {"69, never opened", "gleb", 69, false},
        {"69, open in the pane before", "dina", 69, true},
        {"300, never opened", "egor", 300, false},
        {"300, open in the pane before", "zoya", 300, true},
    };
    std::vector<api::test::TestAccount> others;
    for (const auto &c : cases) {
        others.push_back(signUp(c.nickname));
        befriend(me, others.back());
    }
    const auto filler = signUp("ilya");
    befriend(me, filler);
    openHome(me, QSize(1100, 700));
    QQuickItem *pane = nullptr;
    // The chat the home has chosen, once it shows.
    const auto chosenId = [&] {
        auto *home = scene->item("contactsScreen");
        auto *contacts = home ? home->property("screenModel").value<QObject *>() : nullptr;
        return contacts ? contacts->property("selectedId").toString().toStdString() : "";
    };
    // Opens the chat of `who` in the pane and waits until it read the chat; a failure names the
    // step that did not happen.
    const auto opens = [&](const api::test::TestAccount &who) -> ::testing::AssertionResult {
        const std::string line = "contactLine-" + who.id;
        if (!lineShown(line))
            return ::testing::AssertionFailure() << "the home shows no " << line;
        scene->click(scene->item(line.c_str()));
        const auto chosen = chosenId();
        if (chosen != who.id)
            return ::testing::AssertionFailure()
                << "the click on " << line << " left the home on '" << chosen << "'";
        // The pane comes with the first chat opened in it.
        chats::ChatScreenModel *screen = nullptr;
        const bool read = spinUntil(
            [&] {
                pane = scene->item("conversationPane");
                screen = qobject_cast<chats::ChatScreenModel *>(chatModel(pane));
                return screen
                    && screen->property("peerId").toString() == QString::fromStdString(who.id)
                    && screen->controller()->state().loaded && !screen->controller()->state().busy;
            },
            std::chrono::seconds(30));
        if (read)
            return ::testing::AssertionSuccess();
        if (!screen)
            return ::testing::AssertionFailure() << "the pane shows no chat";
        const auto &state = screen->controller()->state();
        return ::testing::AssertionFailure()
            << "the pane's chat of " << screen->property("peerId").toString().toStdString()
            << " is loaded: " << state.loaded << ", busy: " << state.busy;
    };
    const auto inbox = container->read(chats::chatInboxProvider);

    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto &c = cases[i];
        SCOPED_TRACE(c.why);
        const auto &other = others[i];
        auto sender = device(other);
        if (c.openedBefore) {
            // Read in the pane, then left for another chat: what comes after it is new.
            send(sender, me.id, "прочитано раньше");
            ASSERT_TRUE(sentAll(sender, me.id));
            ASSERT_TRUE(opens(other));
            ASSERT_TRUE(arrives(pane, "прочитано раньше"));
            ASSERT_TRUE(
                spinUntil([&] { return chatModel(pane)->property("unreadCount").toInt() == 0; },
                    std::chrono::seconds(60)));
            ASSERT_TRUE(opens(filler));
        }
        for (int n = 1; n <= c.unread; ++n)
            send(sender, me.id, numbered(n));
        // Hundreds of sends take minutes in the sanitized build: its limit grows with the slowdown.
        const auto slowdown = testSlowdown();
        ASSERT_TRUE(sentAll(sender, me.id, std::chrono::seconds(120) * slowdown));
        // The home's inbox takes them all in while the chat is closed (a check asked for while
        // one runs ends at once, so the count is what tells), and only then the chat opens.
        ASSERT_TRUE(settle(inbox->check(), std::chrono::seconds(120) * slowdown).succeeded());
        ASSERT_TRUE(spinUntil(
            [&] {
                const auto &counts = container->read(chats::unreadChatsProvider)->value();
                const auto found = counts.find(other.id);
                return found != counts.end() && found->second == c.unread;
            },
            std::chrono::seconds(120) * slowdown))
            << "the home never counted every message";

        ASSERT_TRUE(opens(other));
        auto *screen = qobject_cast<chats::ChatScreenModel *>(chatModel(pane));
        QQuickItem *list = timelineIn(pane);
        ASSERT_TRUE(list);
        QQuickItem *divided = nullptr;
        const bool placed = spinUntil(
            [&] {
                scene->settleLayout();
                divided = divider(pane);
                return inView(divided, list);
            },
            std::chrono::seconds(20));
        EXPECT_TRUE(placed) << "the divider is not in view";
        EXPECT_EQ(firstUnreadText(list), QString::fromStdString(numbered(1)));
        // A moment for a read mark that should not come.
        spinUntil([] { return false; }, std::chrono::milliseconds(800));
        EXPECT_EQ(screen->property("unreadCount").toInt(), c.unread) << "marked read unseen";
        EXPECT_TRUE(inView(divider(pane), list)) << "the view moved off the divider";
        scene->screenshot(QStringLiteral("home-unread-%1-%2")
                              .arg(c.unread)
                              .arg(c.openedBefore ? "held" : "fresh"));

        // At the newest end everything was seen. The read mark waits its turn in the chat's
        // queue behind the inbox's work, long on a loaded two-core machine.
        QMetaObject::invokeMethod(list, "toEnd");
        EXPECT_TRUE(spinUntil(
            [&] {
                scene->settleLayout();
                return screen->property("unreadCount").toInt() == 0;
            },
            std::chrono::seconds(60)))
            << "left unread at the newest end";
        stop(sender);
    }
}

} // namespace
} // namespace app::test
