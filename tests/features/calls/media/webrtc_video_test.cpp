// Video added to a running relay call within what webrtcbin can renegotiate: the callee's
// camera reaches the caller through an offer the caller makes on request, the caller's own
// camera gets its own section, a camera turned off stops sending without a new description,
// and no section ever changes its direction.
#include "features/calls/domain/call_failure.h"
#include "features/calls/sdp/call_sdp.h"
#include "media_fixture.h"

#include <QSignalSpy>
#include <sstream>

namespace calls::test {
namespace {

using namespace std::chrono_literals;

// The direction attribute of each media section, in order.
std::vector<std::string> directions(const std::string &sdp)
{
    std::vector<std::string> result;
    std::istringstream in(sdp);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.rfind("m=", 0) == 0)
            result.push_back(line.substr(2, line.find(' ') - 2) + ":?");
        for (const char *direction : {"sendrecv", "sendonly", "recvonly", "inactive"})
            if (!result.empty() && line == std::string("a=") + direction)
                result.back() = result.back().substr(0, result.back().find(':') + 1) + direction;
    }
    return result;
}

class VideoTest : public MediaTest
{
protected:
    void SetUp() override
    {
        MediaTest::SetUp();
        if (IsSkipped())
            return;
        caller = open(relayServers("alice"));
        callee = open(relayServers("bob"));
        record(negotiate(*caller, *callee));
        ASSERT_TRUE(spinUntil([&] { return callee->decodedAudioFrames() > 5; }, 8s));
    }

    void record(const std::pair<std::string, std::string> &descriptions)
    {
        for (const auto &[sdp, seen] :
            {std::pair {descriptions.first, &offers}, std::pair {descriptions.second, &answers}}) {
            SCOPED_TRACE(sdp);
            EXPECT_NE(sdp.find(" typ relay"), std::string::npos) << "a description without relay";
            const auto now = directions(sdp);
            // Sections only ever get added; each keeps the direction it was first given.
            ASSERT_GE(now.size(), seen->size());
            for (size_t i = 0; i < seen->size(); ++i)
                EXPECT_EQ(now[i], (*seen)[i]) << "section " << i << " changed";
            *seen = now;
        }
    }

    // Frames of the peer's camera keep arriving at `media`.
    static bool receivesVideo(WebRtcMedia &media)
    {
        const auto before = media.decodedVideoFrames();
        return spinUntil([&] { return media.decodedVideoFrames() > before + 5; }, 8s);
    }

    std::shared_ptr<WebRtcMedia> caller, callee;
    // The section directions of the latest offer and answer.
    std::vector<std::string> offers, answers;
};

TEST_F(VideoTest, CalleeCameraReachesTheCallerThroughTheCallersOffer)
{
    QSignalSpy remote(caller.get(), &CallMedia::remoteVideoChanged);
    ASSERT_TRUE(settle(callee->startVideo()).succeeded());
    ASSERT_TRUE(callee->localVideo());
    record(negotiate(*caller, *callee, /*receiveVideo=*/true));
    EXPECT_EQ(offers.back(), "video:recvonly");
    EXPECT_EQ(answers.back(), "video:sendonly") << "the callee's answer must be able to send";
    ASSERT_TRUE(receivesVideo(*caller));
    ASSERT_TRUE(spinUntil([&] {
        return caller->currentRemoteVideo()
            && !caller->currentRemoteVideo()->currentFrame().isNull();
    }));
    EXPECT_EQ(remote.size(), 1);
    EXPECT_FALSE(caller->currentRemoteVideo()->currentFrame().isNull());
    EXPECT_TRUE(spinUntil([&] { return !callee->localVideo()->currentFrame().isNull(); }));

    // The caller's camera then gets a section of its own.
    ASSERT_TRUE(settle(caller->startVideo()).succeeded());
    record(negotiate(*caller, *callee, true));
    EXPECT_EQ(offers.size(), 3u);
    EXPECT_TRUE(receivesVideo(*callee));
}

TEST_F(VideoTest, CameraOffAndOnAgainNeedNoNewDescription)
{
    ASSERT_TRUE(settle(caller->startVideo()).succeeded());
    record(negotiate(*caller, *callee, true));
    // The callee answered with a sending section of its own, idle until its camera starts.
    EXPECT_EQ(answers.back(), "video:sendrecv");
    ASSERT_TRUE(receivesVideo(*callee));
    EXPECT_EQ(caller->decodedVideoFrames(), 0);

    ASSERT_TRUE(settle(callee->startVideo()).succeeded());
    ASSERT_TRUE(receivesVideo(*caller));

    ASSERT_TRUE(settle(callee->stopVideo()).succeeded());
    EXPECT_FALSE(callee->localVideo());
    // Frames already on their way drain first (a loaded machine holds more of them).
    auto stopped = caller->decodedVideoFrames();
    for (int i = 0; i < 10; ++i) {
        spinUntil([] { return false; }, 300ms);
        const auto now = caller->decodedVideoFrames();
        if (now == stopped)
            break;
        stopped = now;
    }
    spinUntil([] { return false; }, 700ms);
    EXPECT_EQ(caller->decodedVideoFrames(), stopped) << "the camera was off but frames went on";

    ASSERT_TRUE(settle(callee->startVideo()).succeeded());
    EXPECT_TRUE(receivesVideo(*caller));
}

TEST_F(VideoTest, AWithdrawnOfferLeavesTheCallAsItWas)
{
    const auto audioGoesOn = [&] {
        const auto heard = callee->decodedAudioFrames();
        const auto spoken = caller->decodedAudioFrames();
        return spinUntil([&] {
            return callee->decodedAudioFrames() > heard + 10
                && caller->decodedAudioFrames() > spoken + 10;
        });
    };
    // Nothing to withdraw in stable.
    ASSERT_TRUE(settle(caller->rollbackOffer()).succeeded());
    EXPECT_TRUE(caller->negotiationStable());

    // An offer that adds a section cannot be undone on this engine: the next offer replaces it
    // and carries that section once.
    ASSERT_TRUE(settle(caller->createOffer(true)).succeeded());
    ASSERT_TRUE(settle(caller->rollbackOffer()).succeeded());
    EXPECT_TRUE(audioGoesOn());
    ASSERT_TRUE(settle(callee->startVideo()).succeeded());
    record(negotiate(*caller, *callee, true));
    EXPECT_EQ(offers.size(), 2u) << "the withdrawn offer's section was added twice";
    EXPECT_TRUE(receivesVideo(*caller));

    // An offer that adds nothing returns the connection to stable, and the call goes on.
    ASSERT_TRUE(settle(caller->createOffer(true)).succeeded());
    EXPECT_FALSE(caller->negotiationStable());
    ASSERT_TRUE(settle(caller->rollbackOffer()).succeeded());
    EXPECT_TRUE(caller->negotiationStable()) << "the withdrawn offer is still pending";
    EXPECT_TRUE(audioGoesOn());
    EXPECT_TRUE(receivesVideo(*caller));
    record(negotiate(*caller, *callee, true));
    EXPECT_EQ(offers.size(), 2u);
    EXPECT_TRUE(receivesVideo(*caller));
}

TEST_F(VideoTest, SwitchingCamerasCyclesThemWhileThePeerKeepsSeeingFrames)
{
    // Chosen while off: only remembered, then used by the next start.
    ASSERT_TRUE(settle(callee->selectCamera("test-camera-environment")).succeeded());
    ASSERT_TRUE(settle(callee->startVideo()).succeeded());
    EXPECT_EQ(callee->localVideo()->facingMode(), "environment");
    record(negotiate(*caller, *callee, true));
    ASSERT_TRUE(receivesVideo(*caller));

    for (const char *expected : {"user", "environment", "user"}) {
        SCOPED_TRACE(expected);
        ASSERT_TRUE(settle(callee->switchCamera()).succeeded());
        ASSERT_TRUE(callee->localVideo());
        EXPECT_EQ(callee->localVideo()->facingMode(), expected);
        EXPECT_TRUE(receivesVideo(*caller));
    }

    const auto unknown = settle(callee->selectCamera("no-such-camera"));
    EXPECT_TRUE(unknown.failedWith<CallFailure>());
    ASSERT_TRUE(callee->localVideo()) << "a failed choice keeps the camera that ran";
    EXPECT_TRUE(receivesVideo(*caller));
}

} // namespace
} // namespace calls::test
