// The wide home as the program shows it: a contact chosen in the list opens its chat in the pane
// beside it, with that contact as the peer of every request.
#include "../features/calls/controller/manual_call_clock.h"
#include "call_wiring.h"
#include "features/calls/controller/call_controller.h"
#include "features/calls/controller/call_providers.h"
#include "features/calls/group/screens/group_call_screen_port.h"
#include "features/calls/group/sfu_group_call_controller.h"
#include "features/calls/sfu/sfu_providers.h"
#include "frames_at_rest.h"
#include "home_chat_pane.h"

#include <QtQml/qqmlextensionplugin.h>
#include <functional>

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

// A group call holds the button as a one-to-one call does, and a push for a group call polls the
// group invitation rather than the one-to-one call.
TEST_F(HomeChatPaneTest, TheGroupCallButtonAndPushesFollowTheGroupCallToo)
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
    container->overrideWithValue<calls::CallClock>(
        calls::callClockProvider, std::make_shared<ManualCallClock>());
    openHome(me, QSize(1100, 700));
    ASSERT_TRUE(lineShown("contactLine-" + vera.id));
    auto *groupCall = scene->item("groupCall");
    ASSERT_TRUE(groupCall);
    ASSERT_TRUE(spinUntil([&] { return groupCall->isEnabled(); }));

    // The port the one-to-one calls see is the group controller itself.
    const auto group = container->read(calls::sfuGroupCallControllerProvider);
    EXPECT_EQ(container->read(calls::groupCallControllerProvider).get(),
        static_cast<calls::GroupCallController *>(group.get()));
    EXPECT_TRUE(container->read(calls::groupCallScreenPortProvider));

    // No media unit on this server: the call ends at once, and its ended screen holds the button.
    settle(group->start({boris.id, vera.id}, false));
    ASSERT_EQ(group->session()->phase, calls::CallPhase::ended);
    EXPECT_FALSE(groupCall->isEnabled());
    settle(group->leave());
    EXPECT_TRUE(spinUntil([&] { return groupCall->isEnabled(); }));

    const auto groupPolls
        = [&] { return server().log("GET", "/api/v1/calls/groups/incoming").size(); };
    const auto personalPolls = [&] { return server().log("GET", "/api/v1/calls/incoming").size(); };
    // Polls the start-up set off end first: a slow run would count them after the push.
    const auto quiet = [&] {
        const auto before = personalPolls();
        spinUntil([] { return false; }, std::chrono::milliseconds(300));
        return personalPolls() == before;
    };
    ASSERT_TRUE(spinUntil(quiet, std::chrono::seconds(10)));
    const auto group0 = groupPolls();
    const auto personal0 = personalPolls();
    handleCallPush(container.get(), QVariantMap {{"groupCall", "true"}});
    EXPECT_TRUE(spinUntil([&] { return groupPolls() > group0; }));
    EXPECT_EQ(personalPolls(), personal0);
    handleCallPush(container.get(), QVariantMap {{"type", "call.incoming"}});
    EXPECT_TRUE(spinUntil([&] { return personalPolls() > personal0; }));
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
