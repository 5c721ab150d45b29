// The callee's side: accepting when the relays are refused, ringing under the PIN lock, answers
// chosen in a notification before the call reached the controller, and checks that must not let
// a call go unrung.
#include "controller/call_controller_fixture.h"
#include "features/calls/crypto/seen_call_offers.h"
#include "features/calls/keys/call_keys_providers.h"
#include "log_capture.h"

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

// A server may write the ids in upper case: the call rings, keeps the caller's lower-case id,
// is accepted under it and ends by an event or a notification that names it in either case.
TEST_F(CallControllerTest, ACallWhoseIdsComeInUpperCaseRingsAsTheSameCall)
{
    const auto upper
        = [](const std::string &id) { return QString::fromStdString(id).toUpper().toStdString(); };
    bob.gateway->rewriteIncoming = [&](IncomingCallInfo &call) {
        call.callId = upper(call.callId);
        call.peerId = upper(call.peerId);
    };
    const auto callId = ring();
    ASSERT_FALSE(callId.empty());
    EXPECT_EQ(bob.session()->callId, callId);
    EXPECT_EQ(bob.session()->peerId, alice.account.id);
    EXPECT_EQ(bob.session()->peerName, "Алиса");
    settle(bob.controller()->checkIncoming());
    EXPECT_EQ(bob.phase(), CallPhase::incoming) << "the same call is not taken up twice";

    const auto now = bob.clock->now().toMSecsSinceEpoch();
    settle(bob.controller()->answerFromNotification(upper(callId), now + 60'000));
    ASSERT_TRUE(spinUntil([&] { return alice.phase() == CallPhase::connecting; }));
    EXPECT_EQ(bob.phase(), CallPhase::connecting);

    settle(bob.controller()->handleEvent(
        core::Event {{"type", "call.ended"}, {"callId", upper(callId)}, {"reason", "hangup"}}));
    EXPECT_EQ(bob.phase(), CallPhase::ended);
}

TEST_F(CallControllerTest, AWrappedOfferRingsAndOpensWhileThePinLockIsClosed)
{
    // Bob's device prepared and published its call key for Alice while it was open.
    const auto bobKeys = bob.c.read(backgroundCallKeysProvider);
    ASSERT_TRUE(bobKeys);
    ASSERT_TRUE(settle(
        bobKeys->prepare(alice.account.id, core::SecretBytes(bob.identity.pair.view()),
            alice.identity.publicKey, true, [] {
                return true;
            })).succeeded());
    bob.lock();

    const auto callId = ring();
    ASSERT_EQ(bob.phase(), CallPhase::incoming);
    EXPECT_EQ(bob.session()->peerName, "Входящий звонок") << "no contact names while locked";
    const auto started = server().log("POST", "/api/v1/calls");
    ASSERT_FALSE(started.isEmpty());
    EXPECT_TRUE(started.last().toObject()["body"].toObject()["offer"].toString().startsWith('{'))
        << "the offer went out wrapped";

    answer();
    EXPECT_EQ(bob.lastMedia().offersAnswered, std::vector<std::string> {alice.offerSdp});
    connectBoth();
    EXPECT_EQ(bob.phase(), CallPhase::active);
    EXPECT_EQ(alice.phase(), CallPhase::active);

    // The account opens during the call: the screen names the contact from then on.
    bob.unlock();
    EXPECT_TRUE(spinUntil([&] { return bob.session()->peerName == "Алиса"; }))
        << bob.session()->peerName;
    EXPECT_EQ(bob.phase(), CallPhase::active);
}

TEST_F(CallControllerTest, ADamagedWrappedOfferIsSkippedAndTriedAgainAtTheNextCheck)
{
    bob.events->stop();
    settle(alice.controller()->start(bob.account.id, "Боб"));
    ASSERT_EQ(alice.phase(), CallPhase::ringing);
    server().answerNext("GET", "/api/v1/calls/incoming", 200,
        QJsonObject {{"ok", true},
            {"call",
                QJsonObject {{"callId", QString::fromStdString(alice.session()->callId)},
                    {"peerId", QString::fromStdString(alice.account.id)}, {"offer", "{broken"},
                    {"createdAt", "2026-01-01T00:00:00Z"}}}});
    settle(bob.controller()->checkIncoming());
    EXPECT_FALSE(bob.session());
    settle(bob.controller()->checkIncoming());
    EXPECT_EQ(bob.phase(), CallPhase::incoming) << "the same call id is taken up once it opens";
}

// The store of taken-up calls guards against replays across restarts; when the keychain cannot
// read it, the call still rings, once in this process, and the log says why.
TEST_F(CallControllerTest, AnUnreadableStoreOfTakenUpCallsLetsTheCallRingOnce)
{
    const auto keychain = std::dynamic_pointer_cast<core::MemoryKeyValueStore>(
        bob.c.read(core::secureKeyValueStoreProvider));
    ASSERT_TRUE(keychain);
    keychain->injectAlways(core::MemoryKeyValueStore::Operation::Read,
        core::MemoryKeyValueStore::Fault::Fail, SeenCallOffers::key(bob.account.id));
    testing_support::LogCapture log(QStringLiteral("app.calls"));

    ring();
    EXPECT_TRUE(log.text().contains(QLatin1String("taken-up calls could not be read")))
        << log.text().toStdString();

    // Unanswered here, the call is still pending on the server: it does not ring again.
    bob.clock->advance(CallController::kRingTime);
    ASSERT_FALSE(bob.session());
    settle(bob.controller()->checkIncoming());
    EXPECT_FALSE(bob.session());
}

// A check asked for while the last allowed pass runs is not lost: it follows after a pause.
TEST_F(CallControllerTest, ACheckAskedForDuringTheLastPassStillRuns)
{
    // Only the checks the test makes: events would check by themselves.
    bob.onEvent = [](const core::Event &) {};
    settle(alice.controller()->start(bob.account.id, "Боб"));
    ASSERT_EQ(alice.phase(), CallPhase::ringing);

    // Every pass asks for one more, and none of them sees the call.
    bob.gateway->hiddenIncoming = 1000;
    int passes = 0;
    bob.gateway->onIncoming = [&] {
        ++passes;
        core::detach(bob.controller()->checkIncoming());
    };
    settle(bob.controller()->checkIncoming());
    EXPECT_GE(passes, 2);
    EXPECT_FALSE(bob.session());

    bob.gateway->onIncoming = nullptr;
    bob.gateway->hiddenIncoming = 0;
    bob.clock->advance(std::chrono::seconds(5));
    EXPECT_TRUE(spinUntil([&] { return bob.phase() == CallPhase::incoming; }));
}

} // namespace
} // namespace calls::test
