/*
 * Checks how long an invitation rings, when its notification is dismissed and which id the ringer
 * remembers. A test calls ring or clear on the ringer and moves a manual clock; the results show
 * in the alert, in the recorded tones and in the list of dismissed ids. The end of the ring time
 * and clear both silence the call, but the first keeps the id and the second forgets it, and
 * several checks rest on that difference.
 */
#include "../controller/manual_call_clock.h"
#include "core/channels/host_messenger.h"
#include "features/calls/device/call_sounds.h"
#include "features/calls/device/channel_sound_player.h"
#include "features/calls/group/group_call_alert.h"
#include "features/calls/group/group_call_ringer.h"

#include <gtest/gtest.h>

namespace calls::test {
namespace {

// Records what the ringer asked of the host's tones, without a host.
class TonesHeard final : public ChannelSoundPlayer
{
public:
    TonesHeard()
        : ChannelSoundPlayer(nullptr)
    { }
    QCoro::Task<void> play(QString asset, bool loop) override
    {
        // The file ending stays, so the tone is heard as "loop incoming.wav".
        heard.push_back((loop ? "loop " : "play ") + asset.section('/', -1).toStdString());
        co_return;
    }
    QCoro::Task<void> stopLoop() override
    {
        heard.push_back("stop");
        co_return;
    }
    std::vector<std::string> heard;
};

// The lambdas capture this, so a test keeps the fixture as a local and does not copy it. ringer
// stands last because it is built from the members above.
struct RingerFixture
{
    std::shared_ptr<ManualCallClock> clock = std::make_shared<ManualCallClock>();
    std::shared_ptr<TonesHeard> tones = std::make_shared<TonesHeard>();
    std::shared_ptr<CallSounds> sounds = std::make_shared<CallSounds>(tones, [] {});
    std::vector<std::string> dismissed;
    std::shared_ptr<DismissIncomingCall> dismiss = std::make_shared<DismissIncomingCall>(
        [this](std::optional<std::string> id) -> QCoro::Task<void> {
            dismissed.push_back(id.value_or("?"));
            co_return;
        });
    std::shared_ptr<GroupCallAlert> alert = std::make_shared<GroupCallAlert>();
    // Read through the lambda below and not copied, so a test can switch it midway.
    bool live = true;
    GroupCallRinger ringer {clock, sounds, dismiss, alert, [this] { return live; }};
};

const std::string kGroup = "0b7c6f1e-3c2a-4d5e-9f10-112233445566";
const std::string kOther = "1b7c6f1e-3c2a-4d5e-9f10-112233445566";

TEST(GroupCallRinger, RingsFortyFiveSecondsThenStopsButRemembersTheInvitation)
{
    RingerFixture f;
    f.ringer.ring(kGroup);
    EXPECT_EQ(f.alert->ringing(), kGroup);
    EXPECT_EQ(f.tones->heard, std::vector<std::string> {"loop incoming.wav"});

    // 44 seconds is one short of the ring time; the next advance of 1 makes 45 and ends the
    // ringing.
    f.clock->advance(std::chrono::seconds(44));
    EXPECT_EQ(f.alert->ringing(), kGroup) << "still within the ring time";

    f.clock->advance(std::chrono::seconds(1));
    EXPECT_FALSE(f.alert->ringing());
    EXPECT_EQ(f.tones->heard, (std::vector<std::string> {"loop incoming.wav", "stop"}));
    EXPECT_EQ(f.dismissed, std::vector<std::string> {kGroup});
    EXPECT_EQ(f.ringer.ringingId(), kGroup) << "kept, so the same invitation stays quiet";

    f.ringer.ring(kGroup);
    EXPECT_FALSE(f.alert->ringing()) << "the same invitation does not ring a second time";
    EXPECT_EQ(f.tones->heard.size(), 2u);
}

TEST(GroupCallRinger, ANewInvitationReplacesTheRingingOneAndClearingForgetsIt)
{
    RingerFixture f;
    f.ringer.ring(kGroup);
    f.ringer.ring(kOther);
    EXPECT_EQ(f.alert->ringing(), kOther);
    EXPECT_EQ(f.dismissed, std::vector<std::string> {kGroup});

    // 30 of 45 seconds leave the timer of the second invitation still running, so the zero count
    // below shows that clear cancelled it and that no timer of the first was left.
    f.clock->advance(std::chrono::seconds(30));
    f.ringer.clear();
    EXPECT_FALSE(f.alert->ringing());
    EXPECT_FALSE(f.ringer.ringingId());
    EXPECT_EQ(f.dismissed, (std::vector<std::string> {kGroup, kOther}));
    EXPECT_EQ(f.clock->pendingCount(), 0u) << "the ring timer went with the invitation";

    f.ringer.ring(kOther);
    EXPECT_EQ(f.alert->ringing(), kOther) << "a cleared id may ring again";
}

// The server may answer the same pending invitation with its id in the other letter case.
TEST(GroupCallRinger, TheSameIdInTheOtherCaseIsTheSameInvitation)
{
    const std::string upper = "0B7C6F1E-3C2A-4D5E-9F10-112233445566";
    // The second row waits out the ring time, so the alert is already empty and must stay so; the
    // other two answer after 10 of 45 seconds.
    const struct
    {
        const char *why;
        std::string first;
        std::chrono::seconds between;
        std::string second;
        bool ringing; // the alert still shows it after the second answer
    } cases[] = {
        {"upper case while it rings", kGroup, std::chrono::seconds(10), upper, true},
        {"upper case after the ring time", kGroup, GroupCallRinger::kRingTime, upper, false},
        {"lower case after upper case", upper, std::chrono::seconds(10), kGroup, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        RingerFixture f;
        f.ringer.ring(c.first);
        EXPECT_EQ(f.alert->ringing(), kGroup) << "kept and shown in lower case";
        f.clock->advance(c.between);
        // Copies taken before the second answer: in the row past the ring time a dismissal and a
        // stop are already recorded, so one fixed list would not fit all rows.
        const auto dismissed = f.dismissed;
        const auto heard = f.tones->heard;
        f.ringer.ring(c.second);
        EXPECT_EQ(f.dismissed, dismissed) << "no notification dismissed for a new one";
        EXPECT_EQ(f.tones->heard, heard) << "the tone neither stops nor starts again";
        EXPECT_EQ(f.alert->ringing(), c.ringing ? std::optional(kGroup) : std::nullopt);
        EXPECT_EQ(f.ringer.ringingId(), c.second) << "kept as the server last wrote it";
    }
}

TEST(GroupCallRinger, AControllerThatWentLeavesTheAlertToItsSuccessor)
{
    RingerFixture f;
    f.ringer.ring(kGroup);
    // The lambda now answers false, so neither the timeout nor clear may touch the alert, which
    // could already show an invitation of the next controller.
    f.live = false;
    f.clock->advance(GroupCallRinger::kRingTime);
    EXPECT_EQ(f.alert->ringing(), kGroup);
    f.ringer.clear();
    EXPECT_EQ(f.alert->ringing(), kGroup);
    EXPECT_EQ(f.tones->heard.back(), "stop") << "its own tone still stops";
}

} // namespace
} // namespace calls::test
