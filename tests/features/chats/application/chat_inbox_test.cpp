#include "chat_engine_fixture.h"
#include "features/chats/application/chat_inbox.h"

using namespace chats;
using namespace chats::test;

TEST(ChatInboxRoutes, EveryEventTypeGoesWhereItBelongs)
{
    using R = ChatInbox::Route;
    const struct
    {
        const char *type;
        R route;
    } cases[] = {
        {"call.incoming", R::Call},
        {"call.group.incoming", R::Call},
        {"calls.history", R::Check},
        {"ready", R::Ready},
        {"device.pin-locked", R::Security},
        {"device.connected", R::Security},
        {"service.updated", R::Security},
        {"contacts.updated", R::ContactsUpdated},
        {"chat.typing", R::Typing},
        {"chat.receipts", R::Receipts},
        {"emergency.alert", R::Emergency},
        {"chat.updated", R::ChatUpdated},
        {"disconnected", R::Disconnected},
        {"history", R::Check},
        {"contactRequest.created", R::Check},
        {"", R::Check},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(ChatInbox::route(c.type), c.route);
    }
}

class ChatInboxTest : public ChatEngineTest
{
protected:
    InboxHooks hooks(Device &d)
    {
        InboxHooks h;
        h.service = [&d]() -> QCoro::Task<std::shared_ptr<ChatService>> {
            auto service = d.service; // co_return would move a member out
            co_return service;
        };
        h.notify = [this](std::string peer) -> QCoro::Task<bool> {
            notified.push_back(peer);
            co_return true;
        };
        h.typing = [this](const std::string &peer) { typing.push_back(peer); };
        return h;
    }
    std::vector<std::string> notified;
    std::vector<std::string> typing;
};

TEST_F(ChatInboxTest, ANewMessageIsAnnouncedOnceAndNeverForTheChatOnScreen)
{
    const auto alice = signUp("alice");
    const auto bob = signUp("bob");
    befriend(alice, bob);
    auto a = device(alice);
    auto b = device(bob);
    ChatInbox inbox(hooks(b));
    ASSERT_TRUE(settle(inbox.check()).succeeded());
    send(a, bob.id, "раз");
    ASSERT_TRUE(sentAll(a, bob.id));

    inbox.activePeerId = alice.id;
    ASSERT_TRUE(settle(inbox.check()).succeeded());
    ASSERT_EQ(inbox.unreadChats().count(alice.id), 1u);
    EXPECT_EQ(inbox.unreadChats().at(alice.id), 1);
    EXPECT_TRUE(notified.empty());

    inbox.appVisible = false;
    ASSERT_TRUE(settle(inbox.check()).succeeded());
    ASSERT_TRUE(settle(inbox.check()).succeeded());
    EXPECT_EQ(notified, (std::vector<std::string> {alice.id}));
    EXPECT_EQ(record(b, "inbox:" + alice.id)->at("notified"), 1);
}

TEST_F(ChatInboxTest, ChecksNeverOverlapAndRequestsFoldIntoOneRepeat)
{
    const auto bob = signUp("bob");
    auto b = device(bob);
    ChatInbox inbox(hooks(b));
    auto first = inbox.check();
    auto second = inbox.check();
    auto third = inbox.check();
    ASSERT_TRUE(settle(std::move(first)).succeeded());
    ASSERT_TRUE(settle(std::move(second)).succeeded());
    ASSERT_TRUE(settle(std::move(third)).succeeded());
    EXPECT_EQ(inbox.passes(), 2);
}

TEST_F(ChatInboxTest, EventsFromTheConnectionStartChecksOrGoToTheirTargets)
{
    const auto bob = signUp("bob");
    auto b = device(bob);
    ChatInbox inbox(hooks(b));
    core::EventConnectionOptions options;
    options.tls = server().sslConfiguration();
    inbox.start(server().origin().toString(), bob.secret, options);
    ASSERT_TRUE(server().waitForEventClients(QString::fromStdString(bob.id)));
    ASSERT_TRUE(spinUntil([&] { return inbox.connected() && inbox.passes() >= 1; }));
    const int before = inbox.passes();
    const auto peer = QStringLiteral("8a1d2c3b-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
    server().pushEvent(QString::fromStdString(bob.id),
        {{"version", 1}, {"type", "chat.typing"}, {"peerId", peer}});
    ASSERT_TRUE(spinUntil([&] { return !typing.empty(); }));
    EXPECT_EQ(inbox.passes(), before);
    server().pushEvent(QString::fromStdString(bob.id),
        {{"version", 1}, {"type", "chat.updated"}, {"peerId", peer}});
    EXPECT_TRUE(spinUntil([&] { return inbox.passes() > before; }));
    inbox.stop();
    server().pushEvent(QString::fromStdString(bob.id), {{"version", 1}, {"type", "chat.typing"}});
    spinUntil([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_EQ(typing.size(), 1u);
}
