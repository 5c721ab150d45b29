// The chat screen's call buttons as App builds them: enabled in a chat with an accepted contact,
// and a press places the call through the account's own call controller.
#include "chat_walk.h"
#include "features/calls/controller/call_controller.h"
#include "features/calls/controller/call_providers.h"

#include <QtQml/qqmlextensionplugin.h>

Q_IMPORT_QML_PLUGIN(App_ChatsPlugin)
Q_IMPORT_QML_PLUGIN(App_PhotosPlugin)
Q_IMPORT_QML_PLUGIN(Vesk_PresentationPlugin)

namespace app::test {
namespace {

using ChatCallButtonsTest = ChatWalkTest;

TEST_F(ChatCallButtonsTest, AreEnabledWithAnAcceptedContactAndPlaceTheCall)
{
    meet();
    Person &a = *alice;
    // The host starts the call's activity and plays its tones.
    for (const char *channel : {"zemaro/call_device", "zemaro/call_sounds"}) {
        a.host.handle(QString::fromLatin1(channel),
            [](const QString &, const QVariant &, core::ChannelReplyCallback reply) {
                reply(core::ChannelReply::success());
            });
    }
    open(a, *bob, QStringLiteral("Борис"));
    ASSERT_TRUE(spinUntil([&] { return a.idle() && a.item("chatCall")->isEnabled(); }))
        << a.describe();
    EXPECT_TRUE(a.item("chatVideo")->isEnabled());

    const struct
    {
        const char *button;
        bool video;
    } cases[] = {{"chatCall", false}, {"chatVideo", true}};
    const auto controller = a.c().read(calls::callControllerProvider);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.button);
        controller->dismiss();
        a.scene->click(a.item(c.button));
        // Without media on this machine the call ends early; what counts is whom it called.
        ASSERT_TRUE(spinUntil([&] {
            return controller->session() && controller->session()->phase == calls::CallPhase::ended;
        })) << (controller->session() ? "a call stuck before its end" : "no call was placed");
        const auto session = *controller->session();
        EXPECT_EQ(session.peerId, bob->account.id);
        EXPECT_EQ(session.peerName, "Борис");
        EXPECT_TRUE(session.outgoing);
        EXPECT_EQ(session.videoRequested, c.video);
    }
}

} // namespace
} // namespace app::test
