// A call between two controllers on the stand-in server with the real media: the server's relay
// answer points at coturn, the descriptions travel sealed, both ends reach active over a relay
// pair and decode each other's audio, hanging up closes the media on both ends, and the callee's
// camera turned on mid-call reaches the caller's screen through the renegotiation.
#include "controller/call_controller_fixture.h"
#include "features/calls/media/media_sources.h"
#include "features/calls/media/webrtc_media.h"
#include "turn_relay.h"

namespace calls::test {
namespace {

using namespace std::chrono_literals;

class CallWithMediaTest : public CallControllerTest
{
protected:
    void SetUp() override
    {
        if (!TurnRelay::available())
            GTEST_SKIP() << "coturn is not installed";
        CallControllerTest::SetUp();
        TurnRelay::shared().announceTo(server());
        MediaSources::setForTests(MediaSources {true, {"127.0.0.1"}});
        for (auto sideAndMedia : {std::pair {&alice, &aliceMedia}, std::pair {&bob, &bobMedia}}) {
            // Not a structured binding: clang 14 cannot capture one.
            auto *side = sideAndMedia.first;
            auto *opened = sideAndMedia.second;
            side->c.overrideWithValue(callMediaFactoryProvider,
                std::make_shared<CallMediaFactory>(
                    [opened](std::vector<IceServerConfig> servers,
                        bool relayOnly) -> QCoro::Task<std::shared_ptr<CallMedia>> {
                        // Named: GCC 12 frees brace-initialised temporaries of a co_await twice.
                        CallAudioDevices devices;
                        std::string camera;
                        auto media = co_await WebRtcMedia::open(
                            std::move(servers), relayOnly, std::move(devices), std::move(camera));
                        opened->push_back(media);
                        co_return media;
                    }));
        }
    }

    void TearDown() override
    {
        CallControllerTest::TearDown();
        MediaSources::setForTests(std::nullopt);
    }

    std::vector<std::shared_ptr<WebRtcMedia>> aliceMedia, bobMedia;
};

TEST_F(CallWithMediaTest, AnAudioCallRunsOverTheRelayAndHangingUpClosesBothEnds)
{
    ASSERT_FALSE(ring().empty());
    answer();
    ASSERT_TRUE(spinUntil(
        [&] { return alice.phase() == CallPhase::active && bob.phase() == CallPhase::active; },
        10s));
    ASSERT_EQ(aliceMedia.size(), 1U);
    ASSERT_EQ(bobMedia.size(), 1U);
    auto &caller = *aliceMedia[0];
    auto &callee = *bobMedia[0];
    EXPECT_TRUE(spinUntil(
        [&] { return caller.decodedAudioFrames() > 10 && callee.decodedAudioFrames() > 10; }, 8s));
    for (auto *media : {&caller, &callee}) {
        const auto pair = settle(media->selectedCandidateTypes());
        ASSERT_TRUE(pair.succeeded());
        EXPECT_EQ(pair.value->first, "relay");
        EXPECT_EQ(pair.value->second, "relay");
    }

    settle(alice.controller()->hangUp());
    EXPECT_EQ(alice.phase(), CallPhase::ended);
    EXPECT_TRUE(spinUntil([&] { return bob.phase() == CallPhase::ended; }, 10s));
    EXPECT_TRUE(spinUntil([&] { return caller.closed() && callee.closed(); }, 5s));
}

TEST_F(CallWithMediaTest, TheCalleesCameraTurnedOnInAnAudioCallReachesTheCaller)
{
    ASSERT_FALSE(ring().empty());
    answer();
    ASSERT_TRUE(spinUntil(
        [&] { return alice.phase() == CallPhase::active && bob.phase() == CallPhase::active; },
        10s));
    auto &caller = *aliceMedia.at(0);
    EXPECT_FALSE(caller.currentRemoteVideo());

    settle(bob.controller()->toggleVideo(), 10s);
    ASSERT_TRUE(bob.session()->ownVideo);
    ASSERT_TRUE(spinUntil([&] { return alice.session()->peerVideo; }, 10s));
    // What the call screen draws: the stream the controller's media hands out.
    const auto media = alice.controller()->media();
    ASSERT_TRUE(spinUntil(
        [&] {
            return media->currentRemoteVideo()
                && !media->currentRemoteVideo()->currentFrame().isNull();
        },
        10s));
    const auto stream = media->currentRemoteVideo();
    int frames = 0;
    QObject::connect(stream.get(), &CallVideoStream::frameChanged, [&] { ++frames; });
    EXPECT_TRUE(spinUntil([&] { return frames > 5; }, 8s)) << "the picture froze";
    EXPECT_EQ(alice.phase(), CallPhase::active);
    EXPECT_FALSE(alice.session()->message);
    EXPECT_FALSE(bob.session()->message);
}

} // namespace
} // namespace calls::test
