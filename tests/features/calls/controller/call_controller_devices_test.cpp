// Device controls during a call: mute reaches the media and the peer, the speaker follows the
// media's answer, and device choices are refused outside a running call, applied to the media and
// stored as the setting inside one, a media failure reported with the device's own text.
#include "controller/call_controller_fixture.h"
#include "features/settings/application/settings_controller.h"
#include "features/settings/application/settings_providers.h"

namespace calls::test {
namespace {

TEST_F(CallControllerTest, DeviceChoicesApplyOnlyInARunningCallAndAreStored)
{
    using Choose = std::function<QCoro::Task<std::optional<std::string>>(std::string)>;
    const auto c = alice.controller();
    struct Case
    {
        const char *name;
        Choose choose;
        const char *busy;
        const char *failed;
        std::string slot;
    };
    const auto settings
        = [&] { return alice.c.read(settings::settingsControllerProvider)->settings(); };
    const Case cases[] = {
        {"input", [c](std::string id) { return c->selectAudioInputDevice(id); },
            "Аудиоустройство сейчас недоступно для переключения.",
            "Не удалось переключить микрофон.", "input"},
        {"output", [c](std::string id) { return c->selectAudioOutputDevice(id); },
            "Аудиоустройство сейчас недоступно для переключения.",
            "Не удалось переключить устройство вывода.", "output"},
        {"camera", [c](std::string id) { return c->selectCameraDevice(id); },
            "Камера сейчас недоступна для переключения.", "Не удалось переключить камеру.",
            "camera"},
    };
    const auto stored = [&](const std::string &which) {
        const auto s = settings();
        return which == "input" ? s.callInputDevice
            : which == "output" ? s.callOutputDevice
                                : s.callCameraDevice;
    };

    // No call, then a ringing one: refused, nothing stored.
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(settle(k.choose("dev-1")).value, std::optional<std::string>(k.busy));
    }
    ring();
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(settle(k.choose("dev-1")).value, std::optional<std::string>(k.busy));
        EXPECT_EQ(stored(k.slot), "");
    }
    EXPECT_TRUE(alice.lastMedia().selected.empty());

    answer();
    connectBoth();
    ASSERT_EQ(alice.phase(), CallPhase::active);
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        const auto result = settle(k.choose("dev-1"));
        ASSERT_TRUE(result.succeeded());
        EXPECT_EQ(*result.value, std::nullopt);
        EXPECT_EQ(alice.lastMedia().selected.back(), k.slot + " dev-1");
        EXPECT_EQ(stored(k.slot), "dev-1");
    }

    // The media refuses: the device's own text, and the stored choice stays.
    alice.lastMedia().selectFails = true;
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(settle(k.choose("dev-2")).value, std::optional<std::string>(k.failed));
        EXPECT_EQ(stored(k.slot), "dev-1");
    }
}

TEST_F(CallControllerTest, MuteReachesTheMediaThePeerAndTheTones)
{
    // Without a call nothing happens.
    alice.controller()->toggleMute();
    EXPECT_FALSE(alice.session());

    ring();
    answer();
    connectBoth();
    ASSERT_EQ(alice.phase(), CallPhase::active);
    for (const bool muted : {true, false}) {
        SCOPED_TRACE(muted);
        alice.controller()->toggleMute();
        EXPECT_EQ(alice.session()->muted, muted);
        EXPECT_EQ(alice.lastMedia().muted, muted);
        EXPECT_TRUE(alice.player->played(muted ? "play mic_off" : "play mic_on"));
        // The "state" frame carries it to Bob's indicator.
        EXPECT_TRUE(spinUntil([&] { return bob.session()->peerMuted == muted; }));
    }
}

// The buttons show while "Соединение…", before the call has media: the choice is kept for it.
TEST_F(CallControllerTest, MuteAndSpeakerChosenBeforeTheMediaOpensAreAppliedToIt)
{
    // The host holds the call's start back, so the call stays in preparation without media.
    core::ChannelReplyCallback held;
    alice.host.handle(QStringLiteral("zemaro/call_device"),
        [&held](const QString &method, const QVariant &, core::ChannelReplyCallback reply) {
            if (method == QLatin1String("start") && !held)
                held = std::move(reply);
            else
                reply(core::ChannelReply::success());
        });
    core::detach(alice.controller()->start(bob.account.id, "Боб"));
    ASSERT_TRUE(spinUntil([&] { return bool(held); }));
    ASSERT_EQ(alice.phase(), CallPhase::preparing);
    ASSERT_TRUE(alice.media.empty());

    alice.controller()->toggleMute();
    settle(alice.controller()->toggleSpeaker());
    EXPECT_TRUE(alice.session()->muted);
    EXPECT_TRUE(alice.session()->speaker);
    EXPECT_TRUE(alice.player->played("play mic_off"));

    held(core::ChannelReply::success());
    ASSERT_TRUE(spinUntil([&] { return alice.phase() == CallPhase::ringing; }));
    ASSERT_EQ(alice.media.size(), 1u);
    EXPECT_TRUE(alice.lastMedia().muted);
    EXPECT_TRUE(alice.lastMedia().speaker);
    EXPECT_TRUE(alice.session()->muted);
    EXPECT_TRUE(alice.session()->speaker);
}

TEST_F(CallControllerTest, TheSpeakerSwitchesOnlyWhenTheMediaDoes)
{
    settle(alice.controller()->toggleSpeaker());
    EXPECT_FALSE(alice.session());

    ring();
    answer();
    connectBoth();
    settle(alice.controller()->toggleSpeaker());
    EXPECT_TRUE(alice.session()->speaker);
    EXPECT_TRUE(alice.lastMedia().speaker);

    // The media refuses: the session keeps its route.
    alice.lastMedia().speakerFails = true;
    settle(alice.controller()->toggleSpeaker());
    EXPECT_TRUE(alice.session()->speaker);
    alice.lastMedia().speakerFails = false;
    settle(alice.controller()->toggleSpeaker());
    EXPECT_FALSE(alice.session()->speaker);
    EXPECT_FALSE(alice.lastMedia().speaker);
}

} // namespace
} // namespace calls::test
