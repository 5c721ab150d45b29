// A long conversation in the home's pane draws nothing at rest: once its view holds a page and
// more lies above it, the list's top is far out of sight, and nothing there may keep drawing.
#include "core/id/uuid.h"
#include "features/chats/application/chat_service.h"
#include "features/chats/application/chat_service_keys.h"
#include "features/chats/data/chat_vault.h"
#include "features/contacts/application/contact_list.h"
#include "frames_at_rest.h"
#include "home_chat_pane.h"

#include <QtQml/qqmlextensionplugin.h>

Q_IMPORT_QML_PLUGIN(App_RootPlugin)
Q_IMPORT_QML_PLUGIN(App_ChatsPlugin)

namespace app::test {
namespace {

class HomeChatPaneRestTest : public HomeChatPaneTest
{
protected:
    std::shared_ptr<chats::ChatService> service()
    {
        auto built = settle(core::state::settledValue(*container, chats::chatServiceProvider),
            std::chrono::seconds(30));
        EXPECT_TRUE(built.succeeded()) << chats::test::failureText(built.error);
        return built.succeeded() ? *built.value : nullptr;
    }

    // The own messages' sending, the inbox's check, the reload of the contact list that follows
    // each check and the chat's refresh are work, not rest: on a loaded machine they still run
    // when the window is to be judged.
    void workEnds(const std::string &peer, QQuickItem *pane)
    {
        const auto mine = service();
        ASSERT_TRUE(mine);
        EXPECT_TRUE(spinUntil([&] { return !mine->draining(peer); }, std::chrono::seconds(60)));
        const auto inbox = container->read(chats::chatInboxProvider);
        EXPECT_TRUE(settle(inbox->check(), std::chrono::seconds(60)).succeeded());
        EXPECT_TRUE(spinUntil(
            [&] { return !container->read(contacts::contactsProvider)->state().isLoading(); },
            std::chrono::seconds(30)));
        EXPECT_TRUE(spinUntil(
            [&] {
                auto *screen = qobject_cast<chats::ChatScreenModel *>(chatModel(pane));
                return screen && !screen->controller()->state().busy;
            },
            std::chrono::seconds(30)));
    }

    // Opens the chat with `peer` from the home's list and waits until it has loaded.
    QQuickItem *openChat(const std::string &peer)
    {
        const std::string line = "contactLine-" + peer;
        if (!lineShown(line))
            return nullptr;
        scene->click(scene->item(line.c_str()));
        QQuickItem *pane = nullptr;
        const bool loaded = spinUntil(
            [&] {
                pane = scene->item("conversationPane");
                QObject *chat = chatModel(pane);
                return chat && chat->property("chat").toMap().value("loaded").toBool();
            },
            std::chrono::seconds(30));
        return loaded ? pane : nullptr;
    }
};

// Both sides write a page's worth each while the chat is open, then the peer types and stops.
TEST_F(HomeChatPaneRestTest, AChatThatGrewPastAPageWhileOpenDrawsNoFrameAtRest)
{
    const auto [me, other] = friends();
    openHome(me, QSize(960, 720));
    QQuickItem *pane = openChat(other.id);
    ASSERT_TRUE(pane);
    const auto mine = service();
    ASSERT_TRUE(mine);
    auto sender = device(other);
    const int each = static_cast<int>(chats::ChatService::kViewPage);
    for (int n = 1; n <= each; ++n) {
        send(sender, me.id, "от Бориса " + std::to_string(n));
        ASSERT_TRUE(settle(mine->queueSend(other.id, "от Анны " + std::to_string(n))).succeeded());
    }
    ASSERT_TRUE(sentAll(sender, me.id, std::chrono::seconds(60)));
    ASSERT_TRUE(arrives(pane, "от Бориса " + std::to_string(each)));
    ASSERT_TRUE(arrives(pane, "от Анны " + std::to_string(each)));
    QObject *chat = chatModel(pane);
    ASSERT_TRUE(chat->property("chat").toMap().value("hasOlder").toBool());

    // The burst's work ends first: on a loaded machine it would hold the typing event back.
    workEnds(other.id, pane);
    ASSERT_TRUE(answer(chats().sendTyping(me.id, other.auth())).ok);
    ASSERT_TRUE(spinUntil([&] { return chat->property("typing").toBool(); }));
    ASSERT_TRUE(
        spinUntil([&] { return !chat->property("typing").toBool(); }, std::chrono::seconds(15)));
    workEnds(other.id, pane);
    scene->screenshot("home-pane-long-chat-at-rest");
    EXPECT_LE(framesAtRest(scene->window()), 2) << animating(scene->window()).toStdString();
    stop(sender);
}

// The chat opened onto a history of many pages, as after a restart: only the newest is shown.
TEST_F(HomeChatPaneRestTest, AChatOpenedOntoManyPagesDrawsNoFrameAtRest)
{
    // Named apart: clang 14 lets no lambda take a structured binding.
    const auto pair = friends();
    const auto &me = pair.first;
    const auto &other = pair.second;
    openHome(me, QSize(960, 720));
    const auto mine = service();
    ASSERT_TRUE(mine);
    const int total = 1000;
    ASSERT_TRUE(settle(mine->vault()->update([&](chats::VaultTransaction &tx) {
        for (int n = 1; n <= total; ++n) {
            const auto id = core::Uuid::generate().toString();
            const bool theirs = n % 2 == 1;
            const auto &from = theirs ? other : me;
            const auto &to = theirs ? me : other;
            tx.write(chats::keys::message(other.id, from.id, id),
                chats::Json {{"version", 1}, {"id", id}, {"sender", from.id}, {"recipient", to.id},
                    {"text", "сообщение " + std::to_string(n)},
                    {"time", "2026-01-01T00:00:00.000Z"}, {"pending", false}, {"sequence", n}});
        }
    })).succeeded());
    QQuickItem *pane = openChat(other.id);
    ASSERT_TRUE(pane);
    ASSERT_TRUE(arrives(pane, "сообщение " + std::to_string(total)));
    ASSERT_TRUE(chatModel(pane)->property("chat").toMap().value("hasOlder").toBool());
    workEnds(other.id, pane);
    EXPECT_LE(framesAtRest(scene->window()), 2) << animating(scene->window()).toStdString();
}

} // namespace
} // namespace app::test
