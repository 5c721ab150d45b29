// A running call against what the network does to it: forged answers, lost end notices, refused
// and failed keep-alive frames, and a media connection that drops and comes back.
#include "controller/call_controller_fixture.h"

namespace calls::test {
namespace {

TEST_F(CallControllerTest, AForgedAnswerLeavesTheCallRingingUntilTheRealOneOpens)
{
    const auto callId = ring();
    const auto id = QString::fromStdString(callId);
    // Neither string is an answer Alice can open, though both events name the right call, so the
    // call id alone must not move it on.
    for (const auto &answer : {QStringLiteral("{}"), QStringLiteral("not a box")}) {
        server().pushEvent(QString::fromStdString(alice.account.id),
            {{"version", 1}, {"type", "call.accepted"}, {"callId", id}, {"answer", answer}});
    }
    // An answer for another call is not this call's either.
    server().pushEvent(QString::fromStdString(alice.account.id),
        {{"version", 1}, {"type", "call.accepted"},
            {"callId", QString::fromStdString(api::test::newUuid())}, {"answer", "x"}});
    // Three events were pushed, two for this call and one for a fresh id. Looking at the phase
    // before the third arrived could pass without the answers having been seen.
    ASSERT_TRUE(spinUntil([&] {
        return std::count(alice.eventTypes.begin(), alice.eventTypes.end(), "call.accepted") >= 3;
    }));
    EXPECT_EQ(alice.phase(), CallPhase::ringing);
    EXPECT_EQ(alice.sounds->looping(), CallTone::ringback);
    EXPECT_TRUE(endReasons(callId, 0).empty());

    // The genuine answer must still be taken after the forged ones, which shows that they did not
    // use up the call's one chance to connect.
    answer();
    connectBoth();
    EXPECT_EQ(alice.phase(), CallPhase::active);
}

TEST_F(CallControllerTest, AnEndNoticeIsSentOnceAndItsFailureSwallowed)
{
    ring();
    answer();
    connectBoth();
    server().answerNext("POST", "/api/v1/calls/{callId}/end", 503, QJsonObject {{"ok", false}});
    settle(alice.controller()->hangUp());
    EXPECT_EQ(alice.phase(), CallPhase::ended);
    // The failed notice lets the device go at once.
    ASSERT_TRUE(spinUntil([&] { return alice.deviceRequests.back() == "stop"; }));
    // Four steps move the clock 40 seconds on, and each is followed by 50 ms of real event loop
    // time, so a retry armed on the clock would go out and show up as a second request.
    for (int i = 0; i < 4; ++i) {
        alice.clock->advance(std::chrono::seconds(10));
        spinUntil([] { return false; }, std::chrono::milliseconds(50));
    }
    EXPECT_EQ(server().log("POST", "/api/v1/calls/{callId}/end").size(), 1);
}

TEST_F(CallControllerTest, TheDeviceIsLetGoWhenTheEndNoticeNeverReturns)
{
    ring();
    answer();
    connectBoth();
    // The reply is held back for 60000 ms, so the release seen below comes from the manual clock
    // and not from the notice returning.
    server().delayNext("POST", "/api/v1/calls/{callId}/end", 60000);
    settle(alice.controller()->hangUp());
    // The request must have reached the server before the clock moves, so that the wait is
    // measured with the notice under way.
    ASSERT_TRUE(
        spinUntil([&] { return !server().log("POST", "/api/v1/calls/{callId}/end").isEmpty(); }));
    // Stops one second short of the limit; the single second added further down completes exactly
    // kReleaseWait.
    alice.clock->advance(CallController::kReleaseWait - std::chrono::seconds(1));
    spinUntil([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_NE(alice.deviceRequests.back(), "stop") << "the device waits for the notice";
    alice.clock->advance(std::chrono::seconds(1));
    EXPECT_TRUE(spinUntil([&] { return alice.deviceRequests.back() == "stop"; }));
    EXPECT_EQ(server().log("POST", "/api/v1/calls/{callId}/end").size(), 1);
}

TEST_F(CallControllerTest, ARefusedPingEndsTheCallButAFailedOneDoesNot)
{
    ring();
    answer();
    connectBoth();
    // Let the first "state" frames go before scripting the pings.
    ASSERT_TRUE(spinUntil(
        [&] { return server().log("POST", "/api/v1/calls/{callId}/frames").size() >= 2; }));

    // Two frames are logged at this point, so the ping whose connection is dropped is the third,
    // which is what the wait below looks for.
    server().dropNext("POST", "/api/v1/calls/{callId}/frames");
    alice.clock->advance(CallController::kKeepAlive);
    ASSERT_TRUE(spinUntil(
        [&] { return server().log("POST", "/api/v1/calls/{callId}/frames").size() >= 3; }));
    // Gives the failure time to travel back to the controller; checking at once could find the
    // call active merely because nothing had been handled yet.
    spinUntil([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_EQ(alice.phase(), CallPhase::active) << "a lost request says nothing of the call";

    // Unlike the dropped request, this is a real reply: status 200 with "ok" false is the server
    // refusing the frame, and that ends the call.
    server().answerNext("POST", "/api/v1/calls/{callId}/frames", 200, QJsonObject {{"ok", false}});
    alice.clock->advance(CallController::kKeepAlive);
    ASSERT_TRUE(spinUntil([&] { return alice.phase() == CallPhase::ended; }));
    EXPECT_EQ(alice.session()->endReason, "failed");
    EXPECT_TRUE(endReasons(alice.session()->callId, 0).empty()) << "the server no longer has it";
}

TEST_F(CallControllerTest, AConnectionLostAndBackWithinTheGraceKeepsTheCall)
{
    const auto callId = ring();
    answer();
    connectBoth();
    auto &media = alice.lastMedia();

    media.connect(MediaConnection::lost);
    EXPECT_EQ(alice.sounds->looping(), CallTone::reconnecting);
    // One second before the grace runs out, so the return that follows is still in time.
    alice.clock->advance(CallController::kReconnectGrace - std::chrono::seconds(1));
    media.connect(MediaConnection::connected);
    EXPECT_EQ(alice.phase(), CallPhase::active);
    EXPECT_FALSE(alice.sounds->looping());
    EXPECT_EQ(
        std::count(alice.player->heard.begin(), alice.player->heard.end(), "play connected"), 1)
        << "only the first connection of a call plays it";

    // The second loss is left alone for the whole grace, and this time the call ends and the
    // server is told.
    media.connect(MediaConnection::lost);
    alice.clock->advance(CallController::kReconnectGrace);
    EXPECT_EQ(alice.session()->endReason, "failed");
    EXPECT_EQ(callEndText("failed"), "Соединение потеряно");
    EXPECT_EQ(endReasons(callId), std::vector<std::string> {"failed"});
    EXPECT_TRUE(spinUntil([&] { return bob.phase() == CallPhase::ended; }));
}

TEST_F(CallControllerTest, FailedMediaEndsTheCallAtOnce)
{
    const auto callId = ring();
    answer();
    // Bob's media fails before either side has connected. No clock is advanced, because "failed"
    // has no grace, unlike "lost".
    bob.lastMedia().connect(MediaConnection::failed);
    EXPECT_EQ(bob.session()->endReason, "failed");
    EXPECT_EQ(endReasons(callId), std::vector<std::string> {"failed"});
}

} // namespace
} // namespace calls::test
