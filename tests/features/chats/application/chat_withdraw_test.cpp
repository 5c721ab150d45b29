// Deleting for both a message that still waits in the outbox asks the server first and then takes
// it out for good, and a change kept in the outbox counts as done and goes out with it.
#include "chat_engine_fixture.h"
#include "features/chats/application/chat_controller.h"
#include "features/chats/application/chat_service_keys.h"

using namespace chats;
using namespace chats::test;

namespace {

class ChatWithdrawTest : public TwoContactsTest
{
protected:
    std::shared_ptr<ChatController> controller(const std::string &peer)
    {
        return attachedController(a, peer, quietControllerHost(a));
    }

    static std::optional<std::string> deleteForBoth(
        ChatController &c, const std::string &peer, const std::string &id)
    {
        ChatController::Action action
            = [peer, id](std::shared_ptr<ChatService> s) { return s->deleteForEveryone(peer, id); };
        auto outcome = settle(c.change(std::move(action)));
        EXPECT_TRUE(outcome.succeeded());
        return outcome.succeeded() ? *outcome.value : std::optional<std::string>("—");
    }

    static bool shows(const ChatController &c, const std::string &id)
    {
        for (const auto &m : c.state().view.messages) {
            if (m.id() == id)
                return true;
        }
        return false;
    }

    QString posts(const std::string &peer) const
    {
        return QString::fromStdString("/api/v1/chats/" + peer + "/messages");
    }
};

TEST_F(ChatWithdrawTest, AnEncryptedMessageThatNeverGotThroughIsWithdrawnAndNeverArrives)
{
    server().answerNext("POST", posts(bob.id), 429, QJsonObject {{"ok", false}}, 10);
    const auto stuck = send(a, bob.id, "передумал");
    ASSERT_TRUE(spinUntil([&] {
        const auto all = messages(a, bob.id);
        return !a.service->draining(bob.id) && !all.empty()
            && all.front().map().contains("sendError");
    }));
    ASSERT_TRUE(messages(a, bob.id).front().map().contains("ciphertext"));
    const auto c = controller(bob.id);
    settle(c->run(false));
    ASSERT_TRUE(shows(*c, stuck));

    // No failure, and the local copy is gone at once.
    EXPECT_FALSE(deleteForBoth(*c, bob.id, stuck));
    EXPECT_FALSE(shows(*c, stuck));
    EXPECT_TRUE(messages(a, bob.id).empty());

    // The server was asked to drop any copy that got there unconfirmed, and the chat goes on.
    const auto deletions = server().log("DELETE", "/api/v1/chats/{id}/messages/{id}");
    ASSERT_EQ(deletions.size(), 1);
    EXPECT_TRUE(deletions[0].toObject()["path"].toString().endsWith(QString::fromStdString(stuck)));
    send(a, bob.id, "вот это");
    ASSERT_TRUE(sentAll(a, bob.id));
    settle(c->run(false));
    EXPECT_FALSE(shows(*c, stuck));
    inbox(b);
    EXPECT_EQ(texts(b, alice.id, alice.id), (std::vector<std::string> {"вот это"}));
}

TEST_F(ChatWithdrawTest, AMessageNotYetEncryptedGoesOnlyOnceTheServerAnswers)
{
    const auto carol = signUp("carol");
    befriend(alice, carol);
    // Carol has not published her keys: the message waits unencrypted.
    const auto early = send(a, carol.id, "рано");
    ASSERT_TRUE(spinUntil([&] {
        const auto all = messages(a, carol.id);
        return !a.service->draining(carol.id) && !all.empty()
            && keys::integer(all.front().map(), "attempts") > 0;
    }));
    ASSERT_FALSE(messages(a, carol.id).front().map().contains("ciphertext"));
    const auto c = controller(carol.id);
    settle(c->run(false));
    const QString deletion = QStringLiteral("/api/v1/chats/{id}/messages/{id}");

    // Out of reach: nothing is taken back, and the user is told why.
    constexpr int kDrops = 8; // the network layer sends a dropped deletion again on its own
    server().dropNext("DELETE", deletion, kDrops);
    EXPECT_EQ(deleteForBoth(*c, carol.id, early),
        std::optional<std::string>(
            "Нет связи с сервером. Удалить у всех можно только при подключении."));
    EXPECT_TRUE(shows(*c, early));
    ASSERT_EQ(messages(a, carol.id).size(), 1u);
    EXPECT_TRUE(messages(a, carol.id).front().pending());

    // Once the server answers that it holds no such message, it goes here too.
    std::optional<std::string> refused = "—";
    for (int tries = 0; refused && tries < kDrops; ++tries)
        refused = deleteForBoth(*c, carol.id, early);
    EXPECT_FALSE(refused);
    EXPECT_FALSE(shows(*c, early));
    EXPECT_TRUE(messages(a, carol.id).empty());
    const auto asked = server().log("DELETE", deletion);
    ASSERT_FALSE(asked.isEmpty());
    EXPECT_TRUE(asked.last().toObject()["path"].toString().endsWith(QString::fromStdString(early)));

    // Once Carol can be written to, only the later message goes.
    auto d = device(carol);
    ASSERT_TRUE(settle(d.service->publishAcceptedKeys()).succeeded());
    send(a, carol.id, "потом");
    ASSERT_TRUE(sentAll(a, carol.id));
    inbox(d);
    EXPECT_EQ(texts(d, alice.id, alice.id), (std::vector<std::string> {"потом"}));
}

TEST_F(ChatWithdrawTest, AChangeKeptInTheOutboxCountsAsDoneAndGoesOutLater)
{
    send(b, alice.id, "от Боба");
    ASSERT_TRUE(sentAll(b, alice.id));
    inbox(a);
    const auto c = controller(bob.id);
    settle(c->run(false));
    ASSERT_EQ(c->state().view.messages.size(), 1u);
    const auto theirs = c->state().view.messages.front().id();

    server().answerNext("POST", posts(bob.id), 503, QJsonObject {{"ok", false}}, 1);
    ChatController::Action react
        = [&](std::shared_ptr<ChatService> s) { return s->react(bob.id, theirs, "\U0001F44D"); };
    const auto answer = settle(c->change(std::move(react)));
    ASSERT_TRUE(answer.succeeded());
    EXPECT_FALSE(*answer.value) << "a change kept in the outbox is no failure";
    // The reaction shows, and its control waits in the outbox.
    EXPECT_EQ(c->state().view.messages.front().reactions().at(alice.id), "\U0001F44D");
    const auto waiting = [&] {
        for (const auto &m : c->state().view.messages) {
            if (m.kind() == std::optional<std::string>("react") && m.pending())
                return true;
        }
        return false;
    };
    EXPECT_TRUE(waiting());
    EXPECT_FALSE(c->state().error);

    // The next refresh sends it.
    settle(c->run(false));
    EXPECT_FALSE(waiting());
    inbox(b);
    EXPECT_EQ(messages(b, alice.id).front().reactions().at(alice.id), "\U0001F44D");
}

} // namespace
