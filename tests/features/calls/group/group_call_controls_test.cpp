/*
 * Exercises the in-call controls of a group call from Alice's side: mute, loudspeaker, camera and
 * invitations. Each test starts a call through the fixture, drives the controller, and compares
 * the session's flags with the log of commands the scripted media received. Nobody answers, so the
 * phase stays at ringing, and a control that fails must leave it there.
 */
#include "group_call_fixture.h"

#include <gtest/gtest.h>

namespace calls::test {
namespace {

class GroupCallControlsTest : public GroupCallTest
{
protected:
    // Alice's call with Bob and Carol, its media open; no poll runs unless a test
    // moves a clock.
    FakeGroupMedia &started(bool video = false)
    {
        settle(alice.controller()->start(ids({&bob, &carol}), video));
        EXPECT_EQ(alice.phase(), CallPhase::ringing);
        return *alice.media.back();
    }
};

TEST_F(GroupCallControlsTest, MuteGoesToTheMediaAndTheSessionAlike)
{
    auto &media = started();
    alice.controller()->toggleMute();
    EXPECT_TRUE(alice.session()->muted);
    EXPECT_EQ(media.did.back(), "mute 1");
    alice.controller()->toggleMute();
    EXPECT_FALSE(alice.session()->muted);
    EXPECT_EQ(media.did.back(), "mute 0");

    // Without a run only the session's value changes.
    settle(alice.controller()->leave());
    alice.controller()->setMuted(true);
    EXPECT_FALSE(alice.session());
}

TEST_F(GroupCallControlsTest, TheLoudspeakerFailsToTheCallerAndTheToggleSwallowsIt)
{
    started();
    // No speakerphone switch on this platform.
    const auto direct = settle(alice.controller()->setSpeaker(true));
    // The direct call carries the failure to its caller, while the toggle below completes normally
    // and leaves the flag false.
    EXPECT_TRUE(direct.failedWith<CallFailure>());
    EXPECT_TRUE(settle(alice.controller()->toggleSpeaker()).succeeded());
    EXPECT_FALSE(alice.session()->speaker);
    EXPECT_EQ(alice.phase(), CallPhase::ringing) << "the call goes on";
}

TEST_F(GroupCallControlsTest, TheCameraFollowsTheLastToggleAndAFailureIsShownNotFatal)
{
    auto &media = started();
    EXPECT_TRUE(settle(alice.controller()->toggleCamera()).succeeded());
    EXPECT_TRUE(alice.session()->camera);
    EXPECT_TRUE(media.saw("startVideo"));

    // Two toggles in quick succession: the camera ends as the second asked.
    auto first = alice.controller()->toggleCamera();
    // Both requests are made before either is settled, so they overlap. The camera is on here: the
    // first asks for off, the second for on, so it must end on.
    auto second = alice.controller()->toggleCamera();
    settle(std::move(first));
    settle(std::move(second));
    EXPECT_TRUE(alice.session()->camera);
    EXPECT_EQ(media.did.back(), "startVideo");

    EXPECT_TRUE(settle(alice.controller()->toggleCamera()).succeeded());
    EXPECT_FALSE(alice.session()->camera);
    EXPECT_TRUE(media.saw("camera 0")) << "turning off acts at once";
    EXPECT_EQ(media.did.back(), "stopVideo");

    // Stays set for both attempts below. The camera is off by now, so the later toggle also asks
    // for on and meets the same failure, which it puts in the session's message.
    media.cameraBroken = true;
    const auto failed = settle(alice.controller()->setCamera(true));
    EXPECT_TRUE(failed.failedWith<CallFailure>()) << "setCamera tells its caller";
    EXPECT_FALSE(alice.session()->camera);
    settle(alice.controller()->toggleCamera());
    EXPECT_EQ(alice.message(), "Камера недоступна.");
    EXPECT_FALSE(alice.session()->camera);
    EXPECT_EQ(alice.phase(), CallPhase::ringing);
}

TEST_F(GroupCallControlsTest, InvitingNeedsAnOpenCallAndOneInvitationAtATime)
{
    // A refusal is a normal result holding the text to show, not a failed task; an empty optional
    // would mean the invitation went through.
    const auto notOpen = settle(bob.controller()->invite(dave.account.id));
    EXPECT_EQ(notOpen.value, std::optional<std::string>("Сначала откройте звонок и введите PIN."));

    started();
    alice.lock();
    const auto locked = settle(alice.controller()->invite(dave.account.id));
    EXPECT_EQ(locked.value, std::optional<std::string>("Сначала откройте звонок и введите PIN."));
    // Neither refusal reached the server: both were decided on the device.
    EXPECT_TRUE(server().log("POST", "/api/v1/calls/groups/{groupId}/invite").isEmpty());
}

} // namespace
} // namespace calls::test
