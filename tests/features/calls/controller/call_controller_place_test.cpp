// Placing, ringing, answering and ending one-to-one calls between two controllers on the
// stand-in server.
#include "controller/call_controller_fixture.h"

namespace calls::test {
namespace {

// Runs one call through its whole life. Each stage builds on the state the previous one left, so
// the blocks cannot be reordered.
TEST_F(CallControllerTest, PlacesRingsAnswersConnectsAndHangsUp)
{
    const auto callId = ring();
    ASSERT_FALSE(callId.empty());
    EXPECT_EQ(alice.sounds->looping(), CallTone::ringback);
    EXPECT_EQ(bob.sounds->looping(), CallTone::incoming);
    EXPECT_EQ(bob.session()->peerName, "Алиса");
    EXPECT_EQ(bob.session()->peerId, alice.account.id);
    EXPECT_TRUE(alice.c.read(pin::pinCallActivityProvider)->active()) << "auto-lock waits";

    answer();
    ASSERT_EQ(bob.media.size(), 1U);
    // The offer went through the sealed box and came out whole on the other side, and back.
    EXPECT_EQ(bob.lastMedia().offersAnswered, std::vector<std::string> {alice.offerSdp});
    // The count is asserted before element 0 is read, so a missing answer stops the test here
    // instead of indexing an empty vector.
    ASSERT_EQ(alice.lastMedia().answersApplied.size(), 1U);
    EXPECT_EQ(alice.lastMedia().answersApplied[0], "v=0 answer to " + alice.offerSdp);
    EXPECT_FALSE(alice.sounds->looping());

    connectBoth();
    EXPECT_EQ(alice.phase(), CallPhase::active);
    EXPECT_EQ(bob.phase(), CallPhase::active);
    EXPECT_TRUE(alice.session()->activeSince.has_value());
    EXPECT_TRUE(alice.player->played("play connected"));
    // The keep-alive's first "state" frames reach the other side through the server.
    EXPECT_TRUE(spinUntil([&] {
        // A lower bound, because further frames may arrive while the loop spins; one on each side
        // is enough to show that both directions work.
        return std::count(alice.eventTypes.begin(), alice.eventTypes.end(), "call.frame") >= 1
            && std::count(bob.eventTypes.begin(), bob.eventTypes.end(), "call.frame") >= 1;
    }));

    settle(alice.controller()->hangUp());
    EXPECT_EQ(alice.phase(), CallPhase::ended);
    EXPECT_EQ(alice.session()->endReason, "hangup");
    EXPECT_EQ(callEndText(*alice.session()->endReason), "Звонок завершён");
    EXPECT_TRUE(alice.player->played("play ended"));
    EXPECT_TRUE(alice.lastMedia().closed);
    // Bob learns of the end through the server, so his phase has to be waited for, while Alice's
    // is already settled by her own hang-up.
    EXPECT_TRUE(spinUntil([&] { return bob.phase() == CallPhase::ended; }));
    EXPECT_EQ(bob.session()->endReason, "hangup");
    EXPECT_EQ(endReasons(callId), std::vector<std::string> {"hangup"});

    // Each side has its own clock. Moving only Alice's past the display time removes her ended
    // session and leaves Bob's in place.
    alice.clock->advance(CallController::kEndedShown);
    EXPECT_FALSE(alice.session());
    EXPECT_FALSE(alice.c.read(pin::pinCallActivityProvider)->active());
    EXPECT_TRUE(bob.session()) << "each side clears its own ended screen";
}

// The callee may answer before the server's confirmation of the start reaches the caller: the
// answer opens the call, and the late confirmation neither rings it again nor starts the ring
// time-out that would end a call already answered.
TEST_F(CallControllerTest, AnAnswerThatOvertakesTheStartConfirmationIsNotRungOver)
{
    // The latch must be in place before the call starts: it holds back the confirmation, so Alice
    // stays in preparing while Bob already rings.
    alice.gateway->startAnswer = std::make_shared<CallLatch>();
    // Kept as a pending task rather than settled, since it cannot finish until the latch opens
    // further down.
    auto placing = alice.controller()->start(bob.account.id, "Боб");
    ASSERT_TRUE(spinUntil([&] { return bob.phase() == CallPhase::incoming; }));
    ASSERT_TRUE(alice.gateway->startTaken);
    EXPECT_EQ(alice.phase(), CallPhase::preparing);
    const auto callId = alice.session()->callId;

    settle(bob.controller()->accept());
    ASSERT_TRUE(spinUntil([&] { return alice.phase() == CallPhase::connecting; }));
    EXPECT_EQ(alice.lastMedia().answersApplied.size(), 1U);

    // Opened only after the answer has been applied, which produces the late confirmation this
    // case is about.
    alice.gateway->startAnswer->open();
    ASSERT_TRUE(settle(std::move(placing)).succeeded());
    EXPECT_EQ(alice.phase(), CallPhase::connecting);
    // Looks at what was played so far, while the next check looks at what loops now; a ringback
    // that started and stopped again would show only here.
    EXPECT_FALSE(alice.player->played("loop ringback"));
    EXPECT_FALSE(alice.sounds->looping());

    // A full ring time passes, so a time-out wrongly started by the late confirmation would fire
    // here and move the call out of connecting.
    alice.clock->advance(CallController::kRingTime);
    EXPECT_EQ(alice.phase(), CallPhase::connecting) << "no ring time-out runs on an answered call";
    connectBoth();
    EXPECT_EQ(alice.phase(), CallPhase::active);
    EXPECT_EQ(bob.phase(), CallPhase::active);
    EXPECT_TRUE(endReasons(callId, 0).empty());
}

TEST_F(CallControllerTest, HangingUpBeforeTheAnswerCancelsAndTheCalleeStopsRinging)
{
    const auto callId = ring();
    settle(alice.controller()->hangUp());
    // The reason depends on how far the call got: the same hang-up gives "hangup" once the call is
    // active and "cancelled" while it still rings.
    EXPECT_EQ(alice.session()->endReason, "cancelled");
    EXPECT_EQ(callEndText("cancelled"), "Звонок отменён");
    EXPECT_EQ(endReasons(callId), std::vector<std::string> {"cancelled"});
    // A call that only rang here leaves no ended screen.
    EXPECT_TRUE(spinUntil([&] { return !bob.session(); }));
    EXPECT_FALSE(bob.sounds->looping());
}

TEST_F(CallControllerTest, RefusedCallsEndWithTheirReasonAndOnlyUnavailableIsNotified)
{
    const struct
    {
        const char *why;
        const char *path;
        QJsonObject answer;
        const char *reason;
        const char *tone;
        // End reasons the server is expected to receive. Only the flagless refusal of the start
        // sends one, "failed"; the flagless relay refusal shows the same reason and tone but sends
        // none.
        std::vector<std::string> notices;
    } cases[] = {
        {"start answered busy", "/api/v1/calls",
            {{"ok", false}, {"errors", QJsonObject {{"busy", true}}}}, "busy", "play busy", {}},
        {"start answered without a flag", "/api/v1/calls", {{"ok", false}}, "unavailable",
            "play failed", {"failed"}},
        {"relays refused as busy", "/api/v1/calls/{callId}/ice-servers",
            {{"ok", false}, {"errors", QJsonObject {{"busy", true}}}}, "busy", "play busy", {}},
        {"relays refused", "/api/v1/calls/{callId}/ice-servers", {{"ok", false}}, "unavailable",
            "play failed", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        // Clears the ended session of the previous case, so every start begins without one.
        alice.controller()->dismiss();
        // Queued before the start so that the call's own request picks it up. The status is 200 in
        // every case: the refusal is carried by the body.
        server().answerNext("POST", c.path, 200, c.answer);
        settle(alice.controller()->start(bob.account.id, "Боб"));
        ASSERT_EQ(alice.phase(), CallPhase::ended);
        const auto session = *alice.session();
        EXPECT_EQ(session.endReason, c.reason);
        EXPECT_TRUE(alice.player->played(c.tone));
        // The expected count goes in with the call id, and it is zero for the cases that must send
        // nothing.
        EXPECT_EQ(endReasons(session.callId, c.notices.size()), c.notices);
    }
    EXPECT_EQ(callEndText("busy"), "Собеседник занят");
    EXPECT_EQ(callEndText("unavailable"), "Звонок недоступен");
}

TEST_F(CallControllerTest, NoAnswerWithinFiftySecondsEndsTheCallOnBothSides)
{
    const auto callId = ring();
    // Stops one second short of the limit to show the call still rings; the next second lands
    // exactly on the limit and ends it.
    alice.clock->advance(CallController::kRingTime - std::chrono::seconds(1));
    EXPECT_EQ(alice.phase(), CallPhase::ringing);

    alice.clock->advance(std::chrono::seconds(1));
    EXPECT_EQ(alice.session()->endReason, "noAnswer");
    EXPECT_EQ(callEndText("noAnswer"), "Нет ответа");
    EXPECT_TRUE(alice.player->played("play failed"));
    EXPECT_TRUE(spinUntil([&] { return !bob.session(); })) << "the callee stops ringing";
    // The caller's own screen says "noAnswer", but the server is told "cancelled", the same reason
    // as for a hang-up before the answer.
    EXPECT_EQ(endReasons(callId), std::vector<std::string> {"cancelled"});
}

TEST_F(CallControllerTest, TheCalleesRingTimeOutTellsTheServerSoTheCallerStopsRinging)
{
    const auto callId = ring();
    // Only Bob's clock moves, so Alice's own ring time-out cannot be what ends her call; the end
    // has to come from Bob's side through the server.
    bob.clock->advance(CallController::kRingTime);
    EXPECT_FALSE(bob.session()) << "a call that only rang here leaves no ended screen";
    EXPECT_FALSE(bob.sounds->looping());
    EXPECT_TRUE(spinUntil([&] { return alice.phase() == CallPhase::ended; }));
    EXPECT_FALSE(alice.sounds->looping());
    EXPECT_EQ(endReasons(callId), std::vector<std::string> {"cancelled"});
}

TEST_F(CallControllerTest, DeclineEndsOnlyACallStillRingingHere)
{
    auto callId = ring();
    settle(bob.controller()->decline());
    EXPECT_FALSE(bob.session());
    EXPECT_EQ(endReasons(callId), std::vector<std::string> {"declined"});
    ASSERT_TRUE(spinUntil([&] { return alice.phase() == CallPhase::ended; }));
    EXPECT_EQ(alice.session()->endReason, "declined");
    EXPECT_EQ(callEndText("declined"), "Собеседник отклонил звонок");

    // Lets Alice's ended screen expire, so the second call starts from a clean state on her side.
    alice.clock->advance(CallController::kEndedShown);
    callId = ring();
    answer();
    connectBoth();
    settle(bob.controller()->decline());
    EXPECT_EQ(bob.phase(), CallPhase::active) << "an answered call is hung up, not declined";
    // Checked against the second call's id, as the variable was reassigned: declining an active
    // call must send no end at all.
    EXPECT_TRUE(endReasons(callId, 0).empty());
}

} // namespace
} // namespace calls::test
