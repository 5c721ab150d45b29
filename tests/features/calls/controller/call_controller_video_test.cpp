// Own video in a running call: the caller makes every offer, its own or one the callee asked for
// with a revision; answers are matched to the pending offer by id; a request that comes while an
// offer is pending waits for it, one deep; an unanswered or refused offer is withdrawn after
// 15 seconds and own video goes off with a notice; the peer learns of own video from "state".
#include "controller/call_controller_fixture.h"
#include "controller/scripted_call_peer.h"

namespace calls::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

Json request(std::int64_t revision)
{
    return Json {{"type", "video.request"}, {"revision", revision}};
}

Json answerTo(const Json &offer, const std::string &sdp = "v=0 peer video answer")
{
    return Json {{"type", "sdp.answer"}, {"offerId", offer["offerId"]}, {"sdp", sdp}};
}

// Alice's controller against Bob played by the test.
class VideoWithPeerTest : public CallControllerTest
{
protected:
    // Alice calls, the peer answers, Alice's media connects.
    void aliceCalls()
    {
        peer.emplace(bob);
        settle(alice.controller()->start(bob.account.id, "Боб"));
        ASSERT_EQ(alice.phase(), CallPhase::ringing);
        peer->answerCall(alice.account.id);
        ASSERT_TRUE(spinUntil([&] { return alice.phase() == CallPhase::connecting; }));
        becomeActive();
    }
    // The peer calls, Alice accepts, Alice's media connects.
    void peerCalls()
    {
        peer.emplace(bob);
        peer->placeCall(alice.account.id);
        ASSERT_TRUE(spinUntil([&] { return alice.phase() == CallPhase::incoming; }));
        settle(alice.controller()->accept());
        ASSERT_TRUE(spinUntil([&] { return peer->connected(); }));
        becomeActive();
    }
    void becomeActive()
    {
        alice.lastMedia().connect(MediaConnection::connected);
        ASSERT_EQ(alice.phase(), CallPhase::active);
        // The keep-alive's first "state" frame: the channel works both ways.
        ASSERT_TRUE(peer->waitFor("state"));
    }
    // Let frames in flight arrive, for checks that something did not happen.
    void drain()
    {
        spinUntil([] { return false; }, 300ms);
    }

    std::optional<ScriptedPeer> peer;
};

TEST_F(VideoWithPeerTest, TheCallerAnswersEachNewRequestWithOneOfferAndConfirmsItOnceApplied)
{
    aliceCalls();
    auto &media = alice.lastMedia();

    ASSERT_TRUE(peer->send(request(1)));
    ASSERT_TRUE(peer->waitFor("sdp.offer"));
    const auto offer = peer->framesOf("sdp.offer").back();
    EXPECT_EQ(offer["sdp"], "v=0 offer m=audio re-offer 1");
    EXPECT_EQ(media.offersCreated, (std::vector<bool> {false, true}));
    ASSERT_TRUE(core::Uuid::parse(offer["offerId"].get<std::string>()));

    // An answer to another offer, and a confirmation meant for the callee, change nothing.
    ASSERT_TRUE(peer->send(Json {{"type", "sdp.answer"},
        {"offerId", "00000000-0000-4000-8000-000000000000"}, {"sdp", "v=0 stray"}}));
    ASSERT_TRUE(peer->send(Json {{"type", "video.confirm"}, {"revision", 1}}));
    drain();
    EXPECT_EQ(media.answersApplied.size(), 1u) << "only the call's own answer";
    EXPECT_TRUE(peer->framesOf("video.confirm").empty());

    ASSERT_TRUE(peer->send(answerTo(offer)));
    ASSERT_TRUE(peer->waitFor("video.confirm"));
    EXPECT_EQ(media.answersApplied,
        (std::vector<std::string> {"v=0 peer answer", "v=0 peer video answer"}));
    EXPECT_EQ(peer->framesOf("video.confirm").back()["revision"], 1);

    // The same answer again finds no pending offer.
    ASSERT_TRUE(peer->send(answerTo(offer)));
    // A repeat of the same revision (its confirmation went astray) is confirmed again without an
    // offer; an older one is ignored.
    ASSERT_TRUE(peer->send(request(1)));
    ASSERT_TRUE(peer->waitFor("video.confirm", 2));
    ASSERT_TRUE(peer->send(request(0)));
    drain();
    EXPECT_EQ(peer->framesOf("video.confirm").size(), 2u);
    EXPECT_EQ(peer->framesOf("sdp.offer").size(), 1u);
    EXPECT_EQ(media.answersApplied.size(), 2u);
    EXPECT_EQ(media.offersCreated.size(), 2u);
    EXPECT_FALSE(alice.session()->ownVideo) << "the peer's request starts no camera here";
}

TEST_F(VideoWithPeerTest, RequestsDuringAPendingOfferAreAnsweredByOneQueuedOffer)
{
    aliceCalls();
    auto &media = alice.lastMedia();
    settle(alice.controller()->toggleVideo());
    ASSERT_TRUE(peer->waitFor("sdp.offer"));
    EXPECT_TRUE(alice.session()->ownVideo);

    // Two requests while Alice's own offer waits: one offer follows, for the later revision.
    ASSERT_TRUE(peer->send(request(1)));
    ASSERT_TRUE(peer->send(request(2)));
    drain();
    ASSERT_EQ(peer->framesOf("sdp.offer").size(), 1u);

    ASSERT_TRUE(peer->send(answerTo(peer->framesOf("sdp.offer")[0], "v=0 first")));
    ASSERT_TRUE(peer->waitFor("sdp.offer", 2));
    // Alice's own offer answered no request: nothing to confirm yet.
    EXPECT_TRUE(peer->framesOf("video.confirm").empty());
    ASSERT_TRUE(peer->send(answerTo(peer->framesOf("sdp.offer")[1], "v=0 second")));
    ASSERT_TRUE(peer->waitFor("video.confirm"));
    drain();
    ASSERT_EQ(peer->framesOf("video.confirm").size(), 1u);
    EXPECT_EQ(peer->framesOf("video.confirm")[0]["revision"], 2);
    EXPECT_EQ(media.answersApplied,
        (std::vector<std::string> {"v=0 peer answer", "v=0 first", "v=0 second"}));
    EXPECT_EQ(peer->framesOf("sdp.offer").size(), 2u);
    // Own video stayed on, and the peer was told so.
    EXPECT_TRUE(alice.session()->ownVideo);
    ASSERT_TRUE(peer->waitFor("state", 2));
    EXPECT_EQ(peer->framesOf("state").back()["video"], true);
}

TEST_F(VideoWithPeerTest, AnOfferNotTakenIsWithdrawnAndOwnVideoGoesOff)
{
    // Whatever keeps the offer from being taken, Alice withdraws it and her video goes off.
    struct Case
    {
        const char *name;
        std::function<void(FakeCallMedia &, const Json &)> refuse;
    };
    const Case cases[] = {
        {"no answer within 15 s",
            [this](FakeCallMedia &, const Json &) {
                alice.clock->advance(CallController::kVideoOfferTime - 1s);
                drain();
                EXPECT_TRUE(alice.session()->ownVideo) << "withdrawn too early";
                alice.clock->advance(1s);
            }},
        {"the answer does not apply",
            [this](FakeCallMedia &media, const Json &offer) {
                media.applyFails = true;
                ASSERT_TRUE(peer->send(answerTo(offer)));
            }},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        aliceCalls();
        auto &media = alice.lastMedia();
        settle(alice.controller()->toggleVideo());
        ASSERT_TRUE(peer->waitFor("sdp.offer"));
        ASSERT_TRUE(media.videoOn);
        k.refuse(media, peer->framesOf("sdp.offer").back());
        ASSERT_TRUE(spinUntil([&] { return media.rollbacks == 1; }));
        EXPECT_FALSE(media.videoOn);
        EXPECT_FALSE(alice.session()->ownVideo);
        EXPECT_EQ(alice.session()->message, "Не удалось включить видео.");
        EXPECT_EQ(alice.phase(), CallPhase::active);
        // The peer, told the camera was on, learns at once that it is off again.
        ASSERT_TRUE(spinUntil([&] {
            const auto states = peer->framesOf("state");
            return !states.empty() && states.back()["video"] == false;
        }));
        // A late answer to the withdrawn offer is not applied.
        media.applyFails = false;
        ASSERT_TRUE(peer->send(answerTo(peer->framesOf("sdp.offer").back())));
        drain();
        EXPECT_EQ(media.answersApplied.size(), 1u) << "only the call's own answer";
        // Video can be tried again: a fresh offer with a new id.
        settle(alice.controller()->toggleVideo());
        ASSERT_TRUE(peer->waitFor("sdp.offer", 2));
        EXPECT_NE(
            peer->framesOf("sdp.offer")[1]["offerId"], peer->framesOf("sdp.offer")[0]["offerId"]);
        EXPECT_TRUE(alice.session()->ownVideo);
        EXPECT_FALSE(alice.session()->message);
        settle(alice.controller()->hangUp());
        alice.controller()->dismiss();
    }
}

TEST_F(VideoWithPeerTest, AWithdrawnOfferForTheCalleeIsMadeAgainWhenItRepeatsItsRequest)
{
    aliceCalls();
    auto &media = alice.lastMedia();
    ASSERT_TRUE(peer->send(request(1)));
    ASSERT_TRUE(peer->waitFor("sdp.offer"));
    alice.clock->advance(CallController::kVideoOfferTime);
    ASSERT_TRUE(spinUntil([&] { return media.rollbacks == 1; }));
    EXPECT_FALSE(alice.session()->message) << "the callee's camera is not Alice's to report";

    // The callee's keep-alive repeats the request with the same revision: a new offer, no
    // confirmation of something never applied.
    ASSERT_TRUE(peer->send(request(1)));
    ASSERT_TRUE(peer->waitFor("sdp.offer", 2));
    EXPECT_TRUE(peer->framesOf("video.confirm").empty());
    ASSERT_TRUE(peer->send(answerTo(peer->framesOf("sdp.offer")[1])));
    ASSERT_TRUE(peer->waitFor("video.confirm"));
    EXPECT_EQ(peer->framesOf("video.confirm")[0]["revision"], 1);
}

TEST_F(VideoWithPeerTest, AnOfferThatCannotBeWithdrawnEndsTheCall)
{
    aliceCalls();
    auto &media = alice.lastMedia();
    media.rollbackFails = true;
    settle(alice.controller()->toggleVideo());
    ASSERT_TRUE(peer->waitFor("sdp.offer"));
    alice.clock->advance(CallController::kVideoOfferTime);
    ASSERT_TRUE(spinUntil([&] { return alice.phase() == CallPhase::ended; }));
    EXPECT_EQ(alice.session()->endReason, "failed");
    EXPECT_EQ(endReasons(peer->callId), (std::vector<std::string> {"failed"}));
}

TEST_F(VideoWithPeerTest, TheCalleeAsksForVideoUntilConfirmedAndAnswersTheCallersOffers)
{
    peerCalls();
    auto &media = alice.lastMedia();
    const auto pingTick = [&](std::size_t pings) {
        alice.clock->advance(CallController::kKeepAlive);
        ASSERT_TRUE(peer->waitFor("ping", pings));
        drain();
    };

    settle(alice.controller()->toggleVideo());
    EXPECT_TRUE(alice.session()->ownVideo);
    EXPECT_TRUE(media.videoOn);
    ASSERT_TRUE(peer->waitFor("video.request"));
    EXPECT_EQ(peer->framesOf("video.request")[0]["revision"], 1);
    ASSERT_TRUE(peer->waitFor("state", 2));
    EXPECT_EQ(peer->framesOf("state").back()["video"], true);
    EXPECT_TRUE(media.offersCreated.empty()) << "the callee never offers";

    // Unconfirmed: every ping brings the request again.
    pingTick(1);
    EXPECT_EQ(peer->framesOf("video.request").size(), 2u);
    EXPECT_EQ(peer->framesOf("video.request")[1]["revision"], 1);

    // The caller's offer is answered under its id; frames only a caller acts on are ignored.
    ASSERT_TRUE(peer->send(Json {{"type", "sdp.offer"}, {"offerId", "o-1"}, {"sdp", "v=0 video"}}));
    ASSERT_TRUE(peer->waitFor("sdp.answer"));
    EXPECT_EQ(peer->framesOf("sdp.answer")[0]["offerId"], "o-1");
    EXPECT_EQ(peer->framesOf("sdp.answer")[0]["sdp"], "v=0 answer to v=0 video");
    ASSERT_TRUE(peer->send(request(5)));
    ASSERT_TRUE(peer->send(answerTo(Json {{"offerId", "o-1"}})));
    ASSERT_TRUE(peer->send(Json {{"type", "sdp.offer"}, {"offerId", ""}, {"sdp", "v=0 no id"}}));
    drain();
    EXPECT_EQ(peer->framesOf("sdp.answer").size(), 1u);
    EXPECT_TRUE(media.answersApplied.empty());

    // While one offer is being answered a second is dropped: the engine negotiates once at a time.
    media.holdAnswer = std::make_shared<CallLatch>();
    ASSERT_TRUE(peer->send(Json {{"type", "sdp.offer"}, {"offerId", "o-2"}, {"sdp", "v=0 two"}}));
    ASSERT_TRUE(peer->send(Json {{"type", "sdp.offer"}, {"offerId", "o-3"}, {"sdp", "v=0 three"}}));
    drain();
    media.holdAnswer->open();
    ASSERT_TRUE(peer->waitFor("sdp.answer", 2));
    drain();
    ASSERT_EQ(peer->framesOf("sdp.answer").size(), 2u);
    EXPECT_EQ(peer->framesOf("sdp.answer")[1]["offerId"], "o-2");
    media.holdAnswer.reset();

    // A confirmation of another revision leaves the request standing; the right one ends it.
    ASSERT_TRUE(peer->send(Json {{"type", "video.confirm"}, {"revision", 2}}));
    pingTick(2);
    EXPECT_EQ(peer->framesOf("video.request").size(), 3u);
    ASSERT_TRUE(peer->send(Json {{"type", "video.confirm"}, {"revision", 1}}));
    drain();
    pingTick(3);
    EXPECT_EQ(peer->framesOf("video.request").size(), 3u);

    // Off and on again: a new revision, and off ends the asking without a confirmation.
    settle(alice.controller()->toggleVideo());
    EXPECT_FALSE(alice.session()->ownVideo);
    EXPECT_FALSE(media.videoOn);
    settle(alice.controller()->toggleVideo());
    ASSERT_TRUE(peer->waitFor("video.request", 4));
    EXPECT_EQ(peer->framesOf("video.request")[3]["revision"], 2);
    settle(alice.controller()->toggleVideo());
    pingTick(4);
    EXPECT_EQ(peer->framesOf("video.request").size(), 4u);
    EXPECT_EQ(peer->framesOf("state").back()["video"], false);
}

TEST_F(VideoWithPeerTest, ACameraSwitchHoldsBackOffersAndOtherCameraChangesAndReportsFailures)
{
    aliceCalls();
    auto &media = alice.lastMedia();
    const auto c = alice.controller();
    // Without own video there is no camera to switch.
    settle(c->switchCamera());
    EXPECT_EQ(media.switches, 0);

    settle(c->toggleVideo());
    ASSERT_TRUE(peer->waitFor("sdp.offer"));
    // Not while an offer is pending either.
    settle(c->switchCamera());
    EXPECT_EQ(media.switches, 0);
    ASSERT_TRUE(peer->send(answerTo(peer->framesOf("sdp.offer")[0])));
    ASSERT_TRUE(spinUntil([&] { return media.answersApplied.size() == 2; }));

    // While the camera changes, a request waits, and the other camera controls are refused.
    media.holdSwitch = std::make_shared<CallLatch>();
    auto switching = c->switchCamera();
    ASSERT_TRUE(peer->send(request(1)));
    drain();
    EXPECT_EQ(peer->framesOf("sdp.offer").size(), 1u);
    EXPECT_EQ(settle(c->selectCameraDevice("cam-2")).value,
        std::optional<std::string>("Камера сейчас недоступна для переключения."));
    settle(c->toggleVideo());
    EXPECT_TRUE(alice.session()->ownVideo);
    media.holdSwitch->open();
    settle(std::move(switching));
    EXPECT_EQ(media.switches, 1);
    ASSERT_TRUE(peer->waitFor("sdp.offer", 2));
    ASSERT_TRUE(peer->send(answerTo(peer->framesOf("sdp.offer")[1])));
    ASSERT_TRUE(peer->waitFor("video.confirm"));
    media.holdSwitch.reset();

    // A failure shows the media's own text, or a general one; a later success clears it.
    struct Case
    {
        const char *name;
        std::exception_ptr failure;
        std::optional<std::string> message;
    };
    const Case cases[] = {
        {"call failure", std::make_exception_ptr(CallFailure("Нет другой камеры.")),
            "Нет другой камеры."},
        {"other failure", std::make_exception_ptr(std::runtime_error("gone")),
            "Не удалось переключить камеру."},
        {"success", nullptr, std::nullopt},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        media.switchFailure = k.failure;
        settle(c->switchCamera());
        EXPECT_EQ(alice.session()->message, k.message);
        EXPECT_TRUE(alice.session()->ownVideo);
    }
    EXPECT_EQ(media.switches, 2);
}

TEST_F(CallControllerTest, OwnVideoReachesThePeerThroughTheCallersOffersFromEitherSide)
{
    ring();
    answer();
    connectBoth();
    auto &caller = alice.lastMedia();
    auto &callee = bob.lastMedia();

    // The callee's camera: it asks, the caller offers, the callee answers, the caller applies.
    settle(bob.controller()->toggleVideo());
    EXPECT_TRUE(bob.session()->ownVideo);
    EXPECT_TRUE(bob.session()->videoRequested);
    EXPECT_TRUE(callee.videoOn);
    ASSERT_TRUE(spinUntil([&] { return caller.answersApplied.size() == 2; }));
    EXPECT_EQ(callee.offersAnswered,
        (std::vector<std::string> {"v=0 offer m=audio", "v=0 offer m=audio re-offer 1"}));
    EXPECT_EQ(caller.answersApplied[1], "v=0 answer to v=0 offer m=audio re-offer 1");
    EXPECT_TRUE(spinUntil([&] { return alice.session()->peerVideo; }));
    EXPECT_FALSE(caller.videoOn);

    // The caller's camera: its own offer.
    settle(alice.controller()->toggleVideo());
    EXPECT_TRUE(caller.videoOn);
    ASSERT_TRUE(spinUntil([&] { return caller.answersApplied.size() == 3; }));
    EXPECT_TRUE(spinUntil([&] { return bob.session()->peerVideo; }));

    // Off needs no new description on either side.
    for (auto *side : {&bob, &alice}) {
        settle(side->controller()->toggleVideo());
        EXPECT_FALSE(side->session()->ownVideo);
        EXPECT_FALSE(side->lastMedia().videoOn);
    }
    EXPECT_TRUE(
        spinUntil([&] { return !alice.session()->peerVideo && !bob.session()->peerVideo; }));
    EXPECT_EQ(caller.offersCreated.size(), 3u);
    EXPECT_EQ(alice.phase(), CallPhase::active);
    EXPECT_EQ(bob.phase(), CallPhase::active);
}

TEST_F(CallControllerTest, OwnVideoIsRefusedOutsideAnActiveCallAndReportsAMissingCamera)
{
    settle(alice.controller()->toggleVideo());
    EXPECT_FALSE(alice.session());
    ring();
    settle(alice.controller()->toggleVideo());
    EXPECT_FALSE(alice.session()->ownVideo);
    EXPECT_FALSE(alice.lastMedia().videoOn);

    answer();
    connectBoth();
    for (auto *side : {&alice, &bob}) {
        SCOPED_TRACE(side == &alice ? "caller" : "callee");
        side->lastMedia().cameraFails = true;
        settle(side->controller()->toggleVideo());
        EXPECT_FALSE(side->session()->ownVideo);
        EXPECT_EQ(side->session()->message,
            "Камера недоступна. Проверьте разрешение и подключение камеры.");
        EXPECT_EQ(side->phase(), CallPhase::active);
    }
    spinUntil([] { return false; }, 300ms);
    EXPECT_EQ(alice.lastMedia().offersCreated.size(), 1u) << "an offer without a camera";
    EXPECT_TRUE(bob.lastMedia().offersAnswered.size() == 1);
}

} // namespace
} // namespace calls::test
