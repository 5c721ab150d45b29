// The wide home as the program shows it: a contact chosen in the list opens its chat in the pane
// beside it, with that contact as the peer of every request.
#include "../features/calls/controller/manual_call_clock.h"
#include "call_wiring.h"
#include "features/calls/controller/call_controller.h"
#include "features/calls/controller/call_providers.h"
#include "home_chat_pane.h"

#include <QtQml/qqmlextensionplugin.h>

Q_IMPORT_QML_PLUGIN(App_RootPlugin)
Q_IMPORT_QML_PLUGIN(App_ChatsPlugin)

namespace app::test {
namespace {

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

} // namespace
} // namespace app::test
