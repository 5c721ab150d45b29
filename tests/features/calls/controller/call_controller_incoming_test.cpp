// The callee's side: accepting when the relays are refused, ringing under the PIN lock, and
// answers chosen in a notification before the call reached the controller.
#include "controller/call_controller_fixture.h"

namespace calls::test {
namespace {

TEST_F(CallControllerTest, AnAcceptEndedByRefusedRelaysTellsTheServerSoTheCallerStopsRinging)
{
    const auto callId = ring();
    server().answerNext(
        "POST", "/api/v1/calls/{callId}/ice-servers", 200, QJsonObject {{"ok", false}});
    settle(bob.controller()->accept());
    EXPECT_EQ(bob.session()->endReason, "cancelled");
    EXPECT_EQ(endReasons(callId), std::vector<std::string> {"cancelled"});
    ASSERT_TRUE(spinUntil([&] { return alice.phase() == CallPhase::ended; }));
    EXPECT_FALSE(alice.sounds->looping());
}

TEST_F(CallControllerTest, APlainOfferFoundWhileLockedIsTakenUpByTheFirstCheckAfterUnlocking)
{
    bob.lock();
    bob.controller()->setIncomingScreenVisible(true);
    const auto before = bob.eventTypes.size();
    settle(alice.controller()->start(bob.account.id, "Боб"));
    ASSERT_EQ(alice.phase(), CallPhase::ringing);
    ASSERT_TRUE(spinUntil([&] {
        return std::count(bob.eventTypes.begin() + before, bob.eventTypes.end(), "call.incoming")
            >= 1;
    }));
    settle(bob.controller()->checkIncoming());
    EXPECT_FALSE(bob.session()) << "the chat engine that opens a plain offer is locked";

    bob.unlock();
    settle(bob.controller()->checkIncoming());
    ASSERT_TRUE(spinUntil([&] { return bob.phase() == CallPhase::incoming; }));
    EXPECT_EQ(bob.session()->peerName, "Алиса");
}

TEST_F(CallControllerTest, TheControllerKeepsItsOwnEventConnectionOnlyWhileLockedAndWanted)
{
    const auto bobId = QString::fromStdString(bob.account.id);
    bob.lock();
    EXPECT_FALSE(bob.controller()->lockedEventsRunning()) << "in the background with no call";
    bob.controller()->setIncomingScreenVisible(true);
    EXPECT_TRUE(bob.controller()->lockedEventsRunning());
    EXPECT_TRUE(server().waitForEventClients(bobId, 2));

    bob.controller()->setIncomingScreenVisible(false);
    EXPECT_FALSE(bob.controller()->lockedEventsRunning());
    bob.controller()->setIncomingScreenVisible(true);
    bob.unlock();
    EXPECT_FALSE(bob.controller()->lockedEventsRunning()) << "the inbox's connection serves again";
}

TEST_F(CallControllerTest, ANotificationAnswerAcceptsTheCallItNamesWithoutRinging)
{
    // Bob hears of the call only through the notification's answer.
    bob.events->stop();
    settle(alice.controller()->start(bob.account.id, "Боб"));
    const auto callId = alice.session()->callId;
    const auto now = bob.clock->now().toMSecsSinceEpoch();

    settle(bob.controller()->answerFromNotification(callId, now - 1));
    EXPECT_FALSE(bob.session()) << "an expired answer is dropped";
    settle(bob.controller()->answerFromNotification("not-an-id", now + 60'000));
    EXPECT_FALSE(bob.session());

    bob.controller()->setIncomingScreenVisible(true);
    settle(bob.controller()->answerFromNotification(callId, now + 60'000));
    ASSERT_TRUE(spinUntil([&] { return alice.phase() == CallPhase::connecting; }));
    EXPECT_EQ(bob.phase(), CallPhase::connecting);
    EXPECT_FALSE(bob.player->played("loop incoming")) << "accepted without ringing";
}

} // namespace
} // namespace calls::test
