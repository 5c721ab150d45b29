/*
 * Checks the tones of a call by the requests they send to the host's sound channel. CallSounds
 * keeps at most one looping tone, plays single tones beside it and passes both through
 * ChannelSoundPlayer to a recording HostEnd. heard() empties that record, so each expectation
 * covers just the requests since the last one. Looping the incoming tone also runs a callback that
 * the fixture counts.
 */
#include "core/channels/host_channel.h"
#include "core/state/container.h"
#include "features/calls/device/call_sounds.h"
#include "features/calls/device/channel_sound_player.h"
#include "host_end.h"

#include <gtest/gtest.h>

namespace calls::test {
namespace {

const QString kChannel = QStringLiteral("zemaro/call_sounds");

class CallSoundsTest : public ::testing::Test
{
protected:
    // What the host was asked, one line per request: "stopLoop" or "play <asset> loop|once".
    std::vector<std::string> heard()
    {
        // Lets queued messages arrive first, as the record could otherwise be read too early.
        HostEnd::settleQueue();
        std::vector<std::string> out;
        for (const auto &r : host.requests) {
            if (r.method != QLatin1String("play")) {
                out.push_back(r.method.toStdString());
                continue;
            }
            const auto map = r.argument.toMap();
            out.push_back("play " + map.value("asset").toString().toStdString()
                + (map.value("loop").toBool() ? " loop" : " once"));
        }
        host.requests.clear();
        return out;
    }

    HostEnd host {{kChannel}};
    int windowShown = 0;
    // Declared last, so it is destroyed first, while the host and the counter its callback uses
    // still exist.
    CallSounds sounds {std::make_shared<ChannelSoundPlayer>(host.app()), [this] { ++windowShown; }};
};

TEST_F(CallSoundsTest, KeepsOneLoopingToneAndPlaysOthersBesideIt)
{
    using Heard = std::vector<std::string>;
    sounds.stopLoop();
    EXPECT_EQ(heard(), Heard {}) << "nothing loops, nothing to stop";

    sounds.loop(CallTone::ringback);
    EXPECT_EQ(heard(), (Heard {"play assets/sounds/ringback.wav loop"}));
    EXPECT_EQ(windowShown, 0);

    sounds.loop(CallTone::incoming);
    // The old loop is stopped before the new one starts, so two loops never overlap.
    EXPECT_EQ(heard(), (Heard {"stopLoop", "play assets/sounds/incoming.wav loop"}));
    // Still 0 after the ringback above: an outgoing tone does not bring up the window.
    EXPECT_EQ(windowShown, 1);

    sounds.play(CallTone::micOff);
    sounds.play(CallTone::videoOn);
    EXPECT_EQ(heard(),
        (Heard {"play assets/sounds/mic_off.wav once", "play assets/sounds/video_on.wav once"}));
    EXPECT_EQ(sounds.looping(), CallTone::incoming) << "one-shot tones leave the loop alone";

    sounds.stopLoop();
    sounds.stopLoop();
    // Two stops give one request, since the second finds nothing looping.
    EXPECT_EQ(heard(), (Heard {"stopLoop"}));
    EXPECT_EQ(sounds.looping(), std::nullopt);
}

TEST_F(CallSoundsTest, AHostThatCannotPlayNeverDisturbsTheCall)
{
    for (const auto &answer : {core::ChannelReply::error("call_sounds", "Cannot play sound"),
             core::ChannelReply::noHandler()}) {
        host.answer = answer;
        sounds.loop(CallTone::reconnecting);
        sounds.play(CallTone::failed);
        sounds.stopLoop();
        // Loop, single tone and stop each send one request. The stop goes out although the host
        // refused the loop, so the looping state follows what was asked and not the host's answer.
        EXPECT_EQ(heard().size(), 3u);
        EXPECT_EQ(sounds.looping(), std::nullopt);
    }
}

TEST(CallSoundsProvider, StopsTheLoopingToneWhenItGoes)
{
    // Lives outside the inner scope, because the stop request is sent when the container goes and
    // must still find a host.
    HostEnd host {{kChannel}};
    {
        core::state::Container container;
        container.overrideWithValue(core::hostMessengerProvider, host.app());
        container.read(callSoundsProvider)->loop(CallTone::ringback);
        HostEnd::settleQueue();
        EXPECT_EQ(host.methods(), std::vector<QString> {"play"});
    }
    // The request sent during destruction is still queued and has to be delivered before the
    // check.
    HostEnd::settleQueue();
    EXPECT_EQ(host.methods(), (std::vector<QString> {"play", "stopLoop"}));
}

// Pins each file name, as a renamed tone would otherwise only show up as silence. Names of two
// words use an underscore: micOn gives assets/sounds/mic_on.wav.
TEST(CallTone, EveryToneLiesUnderTheSoundsFolderAsAWaveFile)
{
    const std::pair<CallTone, const char *> tones[] = {
        {CallTone::incoming, "incoming"},
        {CallTone::ringback, "ringback"},
        {CallTone::reconnecting, "reconnecting"},
        {CallTone::connected, "connected"},
        {CallTone::busy, "busy"},
        {CallTone::failed, "failed"},
        {CallTone::ended, "ended"},
        {CallTone::micOn, "mic_on"},
        {CallTone::micOff, "mic_off"},
        {CallTone::videoOn, "video_on"},
        {CallTone::videoOff, "video_off"},
    };
    for (const auto &[tone, name] : tones) {
        SCOPED_TRACE(name);
        EXPECT_EQ(assetPath(tone), QStringLiteral("assets/sounds/%1.wav").arg(name));
    }
}

} // namespace
} // namespace calls::test
