// The call history as App assembles it, each account in a state container of its own over the
// stand-in server: a call placed through the server's call routes shows in both chats, counts
// with the callee's unread messages and raises one missed-call notification for it.
#include "api/operations/calls_api.h"
#include "assembled_sides.h"
#include "core/notifications/app_notifications.h"
#include "core/state/container.h"
#include "features/chats/application/chat_inbox.h"
#include "features/chats/application/chat_providers.h"
#include "features/chats/application/chat_service.h"
#include "features/pin/application/pin_providers.h"
#include "host_double.h"

namespace app::test {
namespace {

using chats::test::failureText;
using core::state::Container;

class CallHistoryWiringTest : public AssembledSidesTest
{
protected:
    // A side whose host notifications are kept in `shown` under its account.
    std::unique_ptr<Side> side(const api::test::TestAccount &account)
    {
        auto s = AssembledSidesTest::side(account);
        s->host.handle(QStringLiteral("vesk/local_notifications"),
            [this, id = account.id](
                const QString &method, const QVariant &argument, core::ChannelReplyCallback reply) {
                if (method == QStringLiteral("show"))
                    shown[id].push_back(argument.toMap());
                reply(core::ChannelReply::success(true));
            });
        // The process has one notification service; each side here gets its own over its host.
        s->c().overrideWithValue(core::appNotificationsProvider,
            std::make_shared<core::AppNotifications>(s->host.appEnd()));
        s->unlock();
        // What the start-up does before the home is shown.
        settle(s->c().read(core::appNotificationsProvider)->initialize());
        return s;
    }

    static std::vector<chats::LocalMessage> callsIn(Side &s, const std::string &peer)
    {
        const auto engine = service(s);
        std::vector<chats::LocalMessage> calls;
        if (!engine)
            return calls;
        const auto refreshed = settle(engine->refresh(peer), std::chrono::seconds(30));
        EXPECT_TRUE(refreshed.succeeded()) << failureText(refreshed.error);
        const auto view = settle(engine->view(peer), std::chrono::seconds(30));
        EXPECT_TRUE(view.succeeded()) << failureText(view.error);
        if (!view.succeeded())
            return calls;
        for (const auto &m : view.value->messages) {
            if (m.kind() == "call")
                calls.push_back(m);
        }
        return calls;
    }

    std::map<std::string, std::vector<QVariantMap>> shown; // what reached each host's notifications
};

TEST_F(CallHistoryWiringTest, AMissedCallShowsInBothChatsCountsAndIsAnnouncedWithItsEntry)
{
    const auto alice = signUp("alice");
    const auto bob = signUp("bob");
    befriend(alice, bob);
    auto a = side(alice);
    auto b = side(bob);
    const auto aService = service(*a);
    const auto bService = service(*b);
    ASSERT_TRUE(aService && bService);
    ASSERT_TRUE(settle(bService->publishAcceptedKeys()).succeeded());
    ASSERT_TRUE(settle(aService->queueSend(bob.id, "сейчас позвоню")).succeeded());
    // The message is on the server before the call, so that one check finds both.
    ASSERT_TRUE(spinUntil([&] {
        const auto stored = settle(aService->messages(bob.id));
        return stored.succeeded() && !stored.value->empty() && !stored.value->front().pending();
    }));

    // The call goes through the server's call routes; nobody answers.
    api::CallsApi callsApi(client(), api::standardSerializers());
    const auto callId = api::test::newUuid();
    ASSERT_TRUE(answer(callsApi.startCall({callId, bob.id, "sealed-offer"}, alice.auth())).ok);
    ASSERT_TRUE(answer(callsApi.endCall(callId, {"cancelled"}, alice.auth())).ok);

    // Bob's inbox counts the message and the call, and announces the missed call once.
    const auto inbox = b->c().read(chats::chatInboxProvider);
    ASSERT_TRUE(spinUntil(
        [&] {
            settle(inbox->check(), std::chrono::seconds(30));
            return b->c().read(chats::unreadChatsProvider)->value()
                == std::map<std::string, std::int64_t> {{alice.id, 2}};
        },
        std::chrono::seconds(30)));
    ASSERT_EQ(shown[bob.id].size(), 1u);
    EXPECT_EQ(shown[bob.id][0].value("body").toString(), QStringLiteral("Пропущенный звонок"));
    EXPECT_EQ(shown[bob.id][0].value("payload").toString(), QString::fromStdString(alice.id));
    std::optional<chats::Json> preview;
    settle(bService->vault()->update(
        [&](chats::VaultTransaction &tx) { preview = tx.readLocal("callpreview:" + alice.id); }));
    ASSERT_TRUE(preview);
    EXPECT_EQ(preview->at("notified"), 1); // the entry's history id
    settle(inbox->check(), std::chrono::seconds(30));
    EXPECT_EQ(shown[bob.id].size(), 1u);

    // The call is a tile in both chats, each from its own side.
    const auto bobs = callsIn(*b, alice.id);
    ASSERT_EQ(bobs.size(), 1u);
    EXPECT_EQ(bobs[0].id(), "call:" + callId);
    EXPECT_EQ(bobs[0].text(), "Пропущенный звонок");
    EXPECT_EQ(bobs[0].map().at("callHistoryId"), 1);
    const auto alices = callsIn(*a, bob.id);
    ASSERT_EQ(alices.size(), 1u);
    EXPECT_EQ(alices[0].text(), "Исходящий звонок без ответа");
    EXPECT_EQ(alices[0].sender(), alice.id);
    EXPECT_TRUE(alices[0].map().at("callRead").get<bool>());
}

} // namespace
} // namespace app::test
