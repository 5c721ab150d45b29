// The wide home as the program shows it: a contact chosen in the list opens its chat in the pane
// beside it, with that contact as the peer of every request.
#include "../features/calls/controller/manual_call_clock.h"
#include "application/chat_engine_fixture.h"
#include "assembled_account.h"
#include "call_wiring.h"
#include "chat_screen_links.h"
#include "features/accounts/data/secure_account_store.h"
#include "features/calls/controller/call_controller.h"
#include "features/calls/controller/call_providers.h"
#include "features/chats/application/chat_controller.h"
#include "features/chats/application/chat_inbox.h"
#include "features/chats/application/chat_providers.h"
#include "features/chats/presentation/chat_screen_model.h"
#include "features/pin/application/pin_providers.h"
#include "root_controller.h"
#include "root_frame.h"

#include <QSet>
#include <QtQml/qqmlextensionplugin.h>
#include <functional>

Q_IMPORT_QML_PLUGIN(App_RootPlugin)
Q_IMPORT_QML_PLUGIN(App_ChatsPlugin)

namespace app::test {
namespace {

using app_testing::kRootFrame;
using app_testing::QmlScene;

class HomeChatPaneTest : public chats::test::ChatEngineTest
{
protected:
    void TearDown() override
    {
        scene.reset();
        root.reset();
        if (container)
            settle(core::state::settledValue(*container, chats::chatServiceProvider),
                std::chrono::seconds(30));
        container.reset();
        ChatEngineTest::TearDown();
    }

    // The signed-in home of `me` as the program assembles it, in a window of `size`.
    void openHome(const api::test::TestAccount &me, QSize size)
    {
        auto &c = *container;
        assembleAccount(c, host, directory.path(), me, client(), true, keychain);
        installChatControllers(c);
        const auto stored = *c.read(accounts::activeAccountProvider);
        accounts::SecureAccountStore store(keychain, keychain);
        ASSERT_TRUE(settle(store.save(stored)).succeeded());
        c.read(pin::pinSessionProvider)->unlock(me.id, std::nullopt, std::nullopt);

        root = std::make_unique<RootController>(c);
        scene = std::make_unique<QmlScene>(
            kRootFrame, size, QVariantMap {{"controller", QVariant::fromValue(root.get())}});
    }

    // Two accounts that are each other's contacts.
    std::pair<api::test::TestAccount, api::test::TestAccount> friends()
    {
        auto me = signUp("anna");
        auto other = signUp("boris");
        befriend(me, other);
        return {me, other};
    }

    // The home lists the line once the contacts have loaded.
    bool lineShown(const std::string &line)
    {
        return spinUntil(
            [&] {
                auto *item = scene->item(line.c_str());
                return item && item->isVisible();
            },
            std::chrono::seconds(30));
    }

    // The chat screen's model where `inside` shows one.
    static QObject *chatModel(QQuickItem *inside)
    {
        auto *chat = inside ? inside->findChild<QQuickItem *>("chatScreen") : nullptr;
        return chat ? chat->property("screenModel").value<QObject *>() : nullptr;
    }

    // The unread divider shown in the chat screen under `inside`, if any.
    static QQuickItem *divider(QQuickItem *inside)
    {
        if (!inside)
            return nullptr;
        for (QQuickItem *child : inside->childItems()) {
            if (child->objectName() == QStringLiteral("unreadDivider") && child->isVisible())
                return child;
            if (auto *found = divider(child))
                return found;
        }
        return nullptr;
    }

    // Fetches what came for the chat shown under `inside` until `text` is on that screen.
    bool arrives(QQuickItem *inside, const std::string &text)
    {
        const auto inbox = container->read(chats::chatInboxProvider);
        return spinUntil(
            [&] {
                auto *screen = qobject_cast<chats::ChatScreenModel *>(chatModel(inside));
                if (!screen)
                    return false;
                for (const auto &m : screen->controller()->state().view.messages) {
                    if (m.text() == text)
                        return true;
                }
                settle(inbox->check(), std::chrono::seconds(30));
                screen->refresh();
                spinUntil(
                    [&] { return !screen->controller()->state().busy; }, std::chrono::seconds(5));
                return false;
            },
            std::chrono::seconds(60));
    }

    QTemporaryDir directory;
    testing_support::HostDouble host;
    std::shared_ptr<core::MemoryKeyValueStore> keychain
        = std::make_shared<core::MemoryKeyValueStore>();
    std::unique_ptr<core::state::Container> container = std::make_unique<core::state::Container>();
    std::unique_ptr<RootController> root;
    std::unique_ptr<QmlScene> scene;
};

TEST_F(HomeChatPaneTest, TheChosenContactsChatOpensInThePaneWithThatContact)
{
    const auto pair = friends();
    const auto &me = pair.first;
    const auto &other = pair.second;
    openHome(me, QSize(1100, 700));
    const std::string line = "contactLine-" + other.id;
    ASSERT_TRUE(lineShown(line));
    // Its avatar draws from the account's avatar pictures, as the chat's title bar does.
    QObject *pictures = nullptr;
    for (auto *child : scene->item(line.c_str())->findChildren<QQuickItem *>()) {
        if (child->property("userId").toString() == QString::fromStdString(other.id))
            pictures = child->property("images").value<QObject *>();
    }
    EXPECT_TRUE(pictures) << "the line's avatar has no pictures to draw from";
    scene->click(scene->item(line.c_str()));

    QObject *model = nullptr;
    ASSERT_TRUE(spinUntil([&] {
        auto *chat = scene->item("chatScreen");
        model = chat ? chat->property("screenModel").value<QObject *>() : nullptr;
        return model != nullptr;
    }));
    EXPECT_EQ(model->property("peerId").toString(), QString::fromStdString(other.id));
    EXPECT_EQ(model->property("nickname").toString(), QString::fromStdString(other.nickname));
    EXPECT_FALSE(model->property("title").toString().isEmpty());
    // The chat asks the server about that contact, and nothing about an empty one.
    EXPECT_FALSE(
        server()
            .waitForLog("GET",
                QString::fromStdString("/api/v1/history/chats/" + other.id + "/records"), 1, 15000)
            .isEmpty());
    for (const auto &entry : server().log()) {
        const auto path = entry.toObject().value("path").toString();
        EXPECT_FALSE(path.contains("//")) << path.toStdString();
    }
    scene->screenshot("home-wide-chat-pane");
}

// A chat opened as a page in the narrow window moves into the pane when the window is widened:
// the wide home shows the list beside it, not the chat over the whole window. Narrowed again,
// the chat stays open as a page.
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
        auto *listed = scene->item(line.c_str());
        ASSERT_TRUE(listed);
        EXPECT_TRUE(listed->isVisible()) << "the list stands beside the chat";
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
    }
    scene->screenshot("home-narrowed-chat-page");
}

// A message that comes while its chat is on screen and read there is not new: no divider marks
// it in the pane, nor in the page the narrowed window makes of the same conversation.
TEST_F(HomeChatPaneTest, AMessageReadInThePaneIsNotNewInThePageThatFollows)
{
    const auto pair = friends();
    const auto &me = pair.first;
    const auto &other = pair.second;
    openHome(me, QSize(1100, 700));
    const std::string line = "contactLine-" + other.id;
    ASSERT_TRUE(lineShown(line));
    scene->click(scene->item(line.c_str()));
    auto *pane = scene->item("conversationPane");
    // Open and loaded before anything comes: what came before would be new.
    ASSERT_TRUE(spinUntil(
        [&] {
            QObject *screen = chatModel(pane);
            return screen && screen->property("chat").toMap().value("loaded").toBool();
        },
        std::chrono::seconds(30)));

    auto sender = device(other);
    send(sender, me.id, "пока ты читаешь");
    ASSERT_TRUE(sentAll(sender, me.id));
    ASSERT_TRUE(arrives(pane, "пока ты читаешь"));
    // Read where it came: acknowledged, so nothing is left unread.
    ASSERT_TRUE(spinUntil([&] { return chatModel(pane)->property("unreadCount").toInt() == 0; }));
    scene->settleLayout();
    EXPECT_FALSE(divider(pane)) << "in the pane";

    scene->window().resize(600, 700);
    scene->root()->setSize(QSizeF(600, 700));
    auto *navigator = scene->item("navigator");
    ASSERT_TRUE(spinUntil([&] {
        QObject *page = chatModel(navigator);
        return navigator->property("depth").toInt() == 2 && page
            && page->property("chat").toMap().value("loaded").toBool();
    }));
    ASSERT_TRUE(arrives(navigator, "пока ты читаешь"));
    scene->settleLayout();
    EXPECT_FALSE(divider(navigator)) << "in the page";
    scene->screenshot("home-narrowed-after-reading");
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

// A one-to-one call in progress turns the group call button off, up to the moment its ended
// screen clears.
TEST_F(HomeChatPaneTest, TheGroupCallWaitsWhileAOneToOneCallExists)
{
    const auto me = signUp("anna");
    const auto boris = signUp("boris");
    const auto vera = signUp("vera");
    befriend(me, boris);
    befriend(me, vera);
    for (const char *channel : {"zemaro/call_device", "zemaro/call_sounds"}) {
        host.handle(QString::fromLatin1(channel),
            [](const QString &, const QVariant &, core::ChannelReplyCallback reply) {
                reply(core::ChannelReply::success());
            });
    }
    const auto clock = std::make_shared<ManualCallClock>();
    container->overrideWithValue<calls::CallClock>(calls::callClockProvider, clock);
    openHome(me, QSize(1100, 700));
    ASSERT_TRUE(lineShown("contactLine-" + boris.id));
    ASSERT_TRUE(lineShown("contactLine-" + vera.id));
    auto *groupCall = scene->item("groupCall");
    ASSERT_TRUE(groupCall);
    ASSERT_TRUE(spinUntil([&] { return groupCall->isEnabled(); })) << "two contacts to call";

    // As the chat's call button places it. Without media here the call ends at once; its ended
    // screen still stands for a call.
    startCall(container.get(), boris.id, QStringLiteral("Борис"), false);
    const auto controller = container->read(calls::callControllerProvider);
    ASSERT_TRUE(controller->session());
    EXPECT_FALSE(groupCall->isEnabled()) << "while the call is prepared";
    ASSERT_TRUE(spinUntil([&] {
        return controller->session() && controller->session()->phase == calls::CallPhase::ended;
    }));
    EXPECT_FALSE(groupCall->isEnabled()) << "while its end is shown";

    clock->advance(calls::CallController::kEndedShown);
    EXPECT_FALSE(controller->session());
    EXPECT_TRUE(spinUntil([&] { return groupCall->isEnabled(); }));
}

// What keeps the window drawing: each running animation and busy indicator under `from`, named
// by the nearest named object around it. A loader's items have no object parent: both trees.
void animating(QObject *from, QSet<QObject *> &seen, QStringList &found)
{
    if (!from || seen.contains(from) || seen.size() > 100000)
        return;
    seen.insert(from);
    if ((from->inherits("QQuickAbstractAnimation") || from->inherits("QQuickBusyIndicator"))
        && from->property("running").toBool()) {
        QString where;
        for (QObject *up = from; up && where.isEmpty(); up = up->parent())
            where = up->objectName();
        found << QStringLiteral("%1 in %2")
                     .arg(QString::fromLatin1(from->metaObject()->className()), where);
    }
    for (QObject *child : from->children())
        animating(child, seen, found);
    if (auto *item = qobject_cast<QQuickItem *>(from)) {
        for (QQuickItem *child : item->childItems())
            animating(child, seen, found);
    }
}

QString animating(QQuickWindow &window)
{
    QSet<QObject *> seen;
    QStringList found;
    animating(window.contentItem(), seen, found);
    return found.join(QStringLiteral(", "));
}

// Runs the event loop for `span`, whatever happens.
void idle(std::chrono::milliseconds span)
{
    spinUntil([] { return false; }, span);
}

// Left alone on a resting screen the program draws nothing: an animation runs only while what
// it animates is on screen. A blinking text cursor or a late update may draw a few frames.
TEST_F(HomeChatPaneTest, ARestingScreenDrawsNoFrames)
{
    const auto pair = friends();
    const auto &me = pair.first;
    const auto &other = pair.second;
    const std::string line = "contactLine-" + other.id;
    const QSize wide(960, 720);
    const QSize narrow(600, 720);
    openHome(me, wide);
    auto *navigator = scene->item("navigator");
    ASSERT_TRUE(navigator);
    const auto resize = [&](QSize size) {
        scene->window().resize(size);
        scene->root()->setSize(size);
    };
    const auto restingAt = [&](int depth) {
        return spinUntil([&] {
            return navigator->property("depth").toInt() == depth
                && !navigator->property("busy").toBool();
        });
    };
    const struct
    {
        const char *screen;
        std::function<bool()> reach;
    } cases[] = {
        {"the home with its contact", [&] { return lineShown(line) && restingAt(1); }},
        {"the home with the chat in the pane",
            [&] {
                scene->click(scene->item(line.c_str()));
                return spinUntil(
                           [&] {
                               QObject *chat = chatModel(scene->item("conversationPane"));
                               return chat
                                   && chat->property("chat").toMap().value("loaded").toBool();
                           },
                           std::chrono::seconds(30))
                    && restingAt(1);
            }},
        {"the chat as a page in the narrow window",
            [&] {
                resize(narrow);
                return restingAt(2) && chatModel(navigator);
            }},
        {"the settings",
            [&] {
                resize(wide);
                if (!restingAt(1))
                    return false;
                QMetaObject::invokeMethod(scene->item("zemaroApp"), "openSettings");
                return restingAt(2) && scene->item("settingsScreen");
            }},
        {"the own profile",
            [&] {
                QMetaObject::invokeMethod(scene->item("zemaroApp"), "openPage",
                    Q_ARG(QVariant, QStringLiteral("profile")));
                return restingAt(3) && scene->item("profileScreen");
            }},
    };
    int frames = 0;
    QObject counting; // ends the count before the window goes
    QObject::connect(&scene->window(), &QQuickWindow::frameSwapped, &counting, [&] { ++frames; });
    for (const auto &c : cases) {
        SCOPED_TRACE(c.screen);
        ASSERT_TRUE(c.reach());
        // Settled once no frame comes for a moment: transitions, fades and late data end. A
        // running animation never settles: then the count below fails.
        QDeadlineTimer settling(std::chrono::seconds(3));
        do {
            frames = 0;
            idle(std::chrono::milliseconds(300));
        } while (frames > 0 && !settling.hasExpired());
        frames = 0;
        idle(std::chrono::seconds(1));
        // Against a frame every few milliseconds while something animates.
        EXPECT_LE(frames, 10) << animating(scene->window()).toStdString();
    }
}

} // namespace
} // namespace app::test
