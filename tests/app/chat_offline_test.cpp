// The chat screen while the server cannot be reached: Enter queues, the queued message stays on
// screen when the chat is opened again, and it is not taken back for both before the server
// answers.
#include "chat_walk.h"
#include "features/chats/application/chat_controllers.h"

#include <QJsonObject>
#include <QtQml/qqmlextensionplugin.h>

Q_IMPORT_QML_PLUGIN(App_ChatsPlugin)
Q_IMPORT_QML_PLUGIN(App_PhotosPlugin)

namespace app::test {
namespace {

class ChatOfflineTest : public ChatWalkTest
{
protected:
    // Every request of the chat and history roads answers 503 from now on.
    void goOffline()
    {
        for (const char *path : {"/api/v1/chats/{a}/{b}", "/api/v1/chats/{a}/{b}/{c}",
                 "/api/v1/history/{a}", "/api/v1/history/{a}/{b}", "/api/v1/history/{a}/{b}/{c}"})
            server().answerNext(
                "*", QString::fromLatin1(path), 503, QJsonObject {{"ok", false}}, 100000);
    }

    static void close(Person &p)
    {
        p.scene.reset();
        delete p.screen;
        p.screen = nullptr;
    }

    // The queued message with this text on the screen's timeline, as the bubbles show it.
    static bool shownQueued(const Person &p, const std::string &text)
    {
        const auto m = p.find(text);
        return m && m->pending() && p.screen->timeline()->rowCount() > 0;
    }
};

TEST_F(ChatOfflineTest, AQueuedMessageStaysShownAndIsKeptWhileTheServerIsOutOfReach)
{
    meet();
    goOffline();
    open(*alice, *bob, QStringLiteral("Боб"));

    // Enter queues as the send button does.
    alice->type("composerInput", QStringLiteral("ждёт связи"));
    alice->press(Qt::Key_Return);
    ASSERT_TRUE(spinUntil([&] { return alice->idle() && shownQueued(*alice, "ждёт связи"); }))
        << alice->describe();
    EXPECT_TRUE(alice->composer()->text().isEmpty());

    // Opened again, the chat still shows it beside the outage.
    close(*alice);
    open(*alice, *bob, QStringLiteral("Боб"));
    EXPECT_TRUE(spinUntil([&] { return alice->idle() && shownQueued(*alice, "ждёт связи"); }))
        << alice->describe();
    EXPECT_FALSE(alice->screen->chat().value("error").toString().isEmpty());

    // Deleting it for both waits for the server: it stays, still to be sent.
    const auto id = alice->idOf("ждёт связи");
    ASSERT_FALSE(id.isEmpty());
    const auto notices = alice->notices.size();
    choose(*alice, id, "messageAction-delete");
    EXPECT_TRUE(spinUntil([&] { return alice->idle() && alice->notices.size() > notices; }))
        << alice->describe();
    EXPECT_TRUE(shownQueued(*alice, "ждёт связи")) << alice->describe();
    const auto service = settle(core::state::settledValue(alice->c(), chats::chatServiceProvider));
    ASSERT_TRUE(service.succeeded());
    const auto kept = settle((*service.value)->messages(bob->account.id));
    ASSERT_TRUE(kept.succeeded());
    ASSERT_EQ(kept.value->size(), 1u);
    EXPECT_TRUE(kept.value->front().pending());
}

} // namespace
} // namespace app::test
