// The move of a connected call onto the media unit: against the stand-in server, whose unit is
// never available, the call stays on its relay media; with a unit and a group call controller
// that take it, the call moves once, its controls reach the group run, its relay media closes,
// and hanging up or ending otherwise goes through the group run.
#include "controller/call_controller_fixture.h"
#include "controller/scripted_call_peer.h"
#include "features/calls/sfu/sfu_personal_media.h"
#include "features/calls/sfu/sfu_providers.h"

#include <QSignalSpy>
#include <algorithm>
#include <cctype>

namespace calls::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

class FakeGroupMedia final : public GroupCallMedia
{
public:
    bool connected() const override { return up; }
    bool hears(const std::string &) const override { return peerHeard; }
    std::shared_ptr<CallVideoStream> remoteVideo(const std::string &accountId) const override
    {
        asked.push_back(accountId);
        return nullptr;
    }
    std::shared_ptr<CallVideoStream> cameraVideo() const override { return nullptr; }
    QCoro::Task<void> selectCamera(std::string id) override { return record("camera " + id); }
    QCoro::Task<void> switchCamera() override { return record("switch"); }
    QCoro::Task<void> selectAudioInput(std::string id) override { return record("input " + id); }
    QCoro::Task<void> selectAudioOutput(std::string id) override { return record("output " + id); }
    // The group run's own use of its media is not this test's concern.
    QCoro::Task<void> initialize(SfuTicket, std::string) override { co_return; }
    QCoro::Task<void> configureKeys(std::map<std::string, core::SecretBytes>, std::int64_t) override
    {
        co_return;
    }
    void suspend() override { }
    void hold(bool) override { }
    void mute(bool) override { }
    void camera(bool) override { }
    QCoro::Task<void> startVideo() override { co_return; }
    QCoro::Task<void> stopVideo() override { co_return; }
    bool encrypted() const override { return up; }
    QCoro::Task<void> setSpeakerphone(bool) override { co_return; }
    QCoro::Task<void> close() override { co_return; }
    QCoro::Task<void> record(std::string what)
    {
        did.push_back(std::move(what));
        co_return;
    }

    bool up = true;
    bool peerHeard = true;
    mutable std::vector<std::string> asked;
    std::vector<std::string> did;
};

// What the group run was asked, in order: "adopt <host> <muted> <peer> <video>", "mute 1",
// "speaker 0", "camera 1", "leave", "ended".
class FakeGroupController final : public GroupCallController
{
public:
    bool hasSession() const override { return session; }
    std::optional<GroupCallRun> currentRun() const override { return run; }
    QCoro::Task<void> check() override
    {
        did.push_back("check");
        co_return;
    }
    QCoro::Task<void> leave() override
    {
        did.push_back("leave");
        session = false;
        if (onLeave)
            onLeave();
        co_return;
    }
    QCoro::Task<bool> adoptPersonal(
        GroupRoomInfo room, std::string hostId, bool muted, std::string peerId, bool video) override
    {
        did.push_back("adopt " + hostId + " " + std::to_string(muted) + " " + peerId + " "
            + std::to_string(video));
        rooms.push_back(std::move(room));
        if (const auto held = holdAdopt)
            co_await held->wait();
        if (adopts) {
            session = true;
            run = GroupCallRun {true, {}, media};
        }
        co_return adopts;
    }
    void setMuted(bool muted) override { did.push_back("mute " + std::to_string(muted)); }
    QCoro::Task<void> setSpeaker(bool on) override
    {
        did.push_back("speaker " + std::to_string(on));
        co_return;
    }
    QCoro::Task<void> setCamera(bool on) override
    {
        did.push_back("camera " + std::to_string(on));
        co_return;
    }
    QCoro::Task<bool> personalEnded(std::shared_ptr<CallDeviceSession> device) override
    {
        did.push_back("ended");
        handed = device;
        co_return takesDevice;
    }
    bool did_(const std::string &what) const
    {
        return std::find(did.begin(), did.end(), what) != did.end();
    }

    bool session = false;
    bool adopts = true;
    bool takesDevice = false;
    std::shared_ptr<FakeGroupMedia> media = std::make_shared<FakeGroupMedia>();
    std::optional<GroupCallRun> run;
    std::shared_ptr<CallLatch> holdAdopt;
    std::function<void()> onLeave;
    std::shared_ptr<CallDeviceSession> handed;
    std::vector<GroupRoomInfo> rooms;
    std::vector<std::string> did;
};

class FakeSfuGateway final : public SfuCallsGateway
{
public:
    QCoro::Task<SfuAvailability> capabilities(
        std::vector<std::string> peerIds, bool supported) override
    {
        EXPECT_TRUE(peerIds.empty());
        EXPECT_TRUE(supported);
        ++asked;
        co_return SfuAvailability {available};
    }
    // A one-to-one call never opens a group session itself.
    QCoro::Task<SfuTicket> prepare(std::string, std::string) override
    {
        ADD_FAILURE() << "prepare";
        co_return SfuTicket {};
    }
    QCoro::Task<std::optional<SfuTicket>> keys(
        std::string, std::int64_t, std::vector<SfuOutgoingKey>) override
    {
        ADD_FAILURE() << "keys";
        co_return std::nullopt;
    }
    QCoro::Task<std::optional<SfuTicket>> ready(std::string, std::int64_t) override
    {
        ADD_FAILURE() << "ready";
        co_return std::nullopt;
    }
    QCoro::Task<std::optional<GroupRoomInfo>> personal(std::string callId, bool video) override
    {
        moves.push_back(video);
        if (!roomId)
            co_return std::nullopt;
        GroupRoomInfo room;
        room.groupId = roomId->empty() ? callId : *roomId;
        if (upperCase)
            std::transform(room.groupId.begin(), room.groupId.end(), room.groupId.begin(),
                [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        co_return room;
    }

    bool available = true;
    int asked = 0;
    // Empty: a room under the call's own id; nullopt: no room.
    std::optional<std::string> roomId = std::string();
    // The unit writes the room's id in capitals.
    bool upperCase = false;
    std::vector<bool> moves;
};

class SfuTest : public CallControllerTest
{
protected:
    // Alice's device supports the unit; Bob is played by the test.
    void SetUp() override
    {
        CallControllerTest::SetUp();
        alice.c.overrideWithValue(sfuSupportProvider,
            std::make_shared<SfuSupport>([]() -> QCoro::Task<bool> { co_return true; }));
    }
    // The fakes below stand for the unit and the group calls; a case that replaces them
    // invalidates the holders.
    void useFakeUnit()
    {
        alice.c.overrideWith<SfuCallsGateway>(
            sfuCallsGatewayProvider, [this](core::state::Ref &) { return unit; });
        alice.c.overrideWith<GroupCallController>(
            groupCallControllerProvider, [this](core::state::Ref &) { return group; });
    }
    void replaceFakes()
    {
        alice.c.invalidate(sfuCallsGatewayProvider);
        alice.c.invalidate(groupCallControllerProvider);
    }
    // Alice calls, the peer answers, Alice's media connects.
    void connect(bool video = false)
    {
        peer.emplace(bob);
        settle(alice.controller()->start(bob.account.id, "Боб", video));
        ASSERT_EQ(alice.phase(), CallPhase::ringing);
        peer->answerCall(alice.account.id);
        ASSERT_TRUE(spinUntil([&] { return alice.phase() == CallPhase::connecting; }));
        alice.lastMedia().connect(MediaConnection::connected);
        ASSERT_EQ(alice.phase(), CallPhase::active);
    }
    Json peerState(bool sfu, bool video = false)
    {
        Json frame {{"type", "state"}, {"muted", false}, {"video", video}};
        if (sfu)
            frame["sfu"] = true;
        return frame;
    }
    bool announced() const
    {
        for (const auto &frame : peer->framesOf("state"))
            if (frame.value("sfu", false))
                return true;
        return false;
    }
    bool moved()
    {
        return dynamic_cast<SfuPersonalMedia *>(alice.controller()->media().get()) != nullptr;
    }
    void drain()
    {
        spinUntil([] { return false; }, 300ms);
    }

    std::shared_ptr<FakeGroupController> group = std::make_shared<FakeGroupController>();
    std::shared_ptr<FakeSfuGateway> unit = std::make_shared<FakeSfuGateway>();
    std::optional<ScriptedPeer> peer;
};

TEST_F(SfuTest, OnTheStandInServerTheUnitIsNeverAvailableSoTheCallStaysOnItsRelay)
{
    connect();
    ASSERT_TRUE(spinUntil(
        [&] { return server().log("POST", "/api/v1/calls/sfu/capabilities").size() == 1; }));
    const auto asked = server().log("POST", "/api/v1/calls/sfu/capabilities")[0].toObject();
    EXPECT_EQ(asked["body"].toObject()["supported"], true);
    EXPECT_EQ(asked["body"].toObject()["peers"].toArray().size(), 0);

    ASSERT_TRUE(peer->send(peerState(true)));
    alice.clock->advance(CallController::kKeepAlive);
    ASSERT_TRUE(peer->waitFor("ping"));
    drain();
    EXPECT_FALSE(announced());
    EXPECT_EQ(peer->framesOf("ping")[0]["sfu"], false);
    EXPECT_TRUE(server().log("POST", "/api/v1/calls/sfu/personal/{callId}").isEmpty());
    EXPECT_FALSE(moved());
    EXPECT_FALSE(alice.lastMedia().closed);

    // A reconnection does not ask again.
    alice.lastMedia().connect(MediaConnection::lost);
    alice.lastMedia().connect(MediaConnection::connected);
    drain();
    EXPECT_EQ(server().log("POST", "/api/v1/calls/sfu/capabilities").size(), 1);
}

TEST_F(SfuTest, ACallMovesOnceWhenBothSidesSupportTheUnitAndThenRunsThroughTheGroupRun)
{
    useFakeUnit();
    connect();
    ASSERT_TRUE(spinUntil([&] { return announced(); }));
    EXPECT_EQ(unit->asked, 1);
    EXPECT_TRUE(unit->moves.empty()) << "moved before the peer said it can";
    auto &relay = alice.lastMedia();
    alice.controller()->toggleMute();

    ASSERT_TRUE(peer->send(peerState(true)));
    ASSERT_TRUE(spinUntil([&] { return moved(); }));
    EXPECT_EQ(unit->moves, (std::vector<bool> {false}));
    ASSERT_EQ(group->rooms.size(), 1u);
    EXPECT_EQ(group->rooms[0].groupId, peer->callId);
    EXPECT_EQ(group->did,
        (std::vector<std::string> {
            "adopt " + alice.account.id + " 1 " + bob.account.id + " 0", "mute 1", "speaker 0"}));
    EXPECT_TRUE(spinUntil([&] { return relay.closed; }));
    EXPECT_EQ(alice.phase(), CallPhase::active);

    // Controls now reach the group run; nothing is renegotiated any more.
    group->did.clear();
    alice.controller()->toggleMute();
    settle(alice.controller()->toggleVideo());
    EXPECT_TRUE(alice.session()->ownVideo);
    settle(alice.controller()->switchCamera());
    settle(alice.controller()->toggleSpeaker());
    EXPECT_EQ(group->did, (std::vector<std::string> {"mute 0", "camera 1", "speaker 1"}));
    EXPECT_EQ(group->media->did, (std::vector<std::string> {"switch"}));
    const auto offer = settle(alice.controller()->media()->createOffer(true));
    EXPECT_EQ(offer.failure<CallFailure>()->message(), "Личный SDP уже заменён SFU.");
    ASSERT_TRUE(peer->send(Json {{"type", "video.request"}, {"revision", 1}}));
    ASSERT_TRUE(peer->send(peerState(true, true)));
    ASSERT_TRUE(spinUntil([&] { return alice.session()->peerVideo; }));
    drain();
    EXPECT_TRUE(peer->framesOf("sdp.offer").empty());
    EXPECT_EQ(relay.offersCreated.size(), 1u);
    EXPECT_EQ(unit->moves.size(), 1u) << "a second move";

    // A change in the room republishes the session, so the screens take the peer's new stream;
    // so does any other change of the group media (its hold released, its keys in place).
    QSignalSpy published(alice.controller().get(), &CallController::sessionChanged);
    group->media->asked.clear();
    emit group->media->roomChanged();
    EXPECT_EQ(published.size(), 1);
    emit group->media->connectionChanged();
    EXPECT_EQ(published.size(), 2);
    EXPECT_EQ(alice.controller()->media()->currentRemoteVideo(), nullptr);
    EXPECT_EQ(group->media->asked.back(), bob.account.id);

    // Hanging up leaves the group run, which ends the call.
    group->onLeave = [&] { alice.controller()->endFromGroup(peer->callId); };
    settle(alice.controller()->hangUp());
    EXPECT_TRUE(group->did_("leave"));
    EXPECT_EQ(alice.phase(), CallPhase::ended);
    EXPECT_EQ(alice.session()->endReason, "hangup");
}

// The unit and the group run name the call as the unit wrote it, in either letter case.
TEST_F(SfuTest, ARoomNamedInCapitalsIsTheCallsOwnAndTheGroupRunReachesTheCallByThatName)
{
    unit->upperCase = true;
    useFakeUnit();
    connect();
    ASSERT_TRUE(peer->send(peerState(true)));
    ASSERT_TRUE(spinUntil([&] { return moved(); }));
    ASSERT_EQ(group->rooms.size(), 1u);
    const auto named = group->rooms[0].groupId;
    ASSERT_NE(named, peer->callId);

    const auto c = alice.controller();
    EXPECT_TRUE(settle(c->setDeviceVideoFromGroup(named, true)).succeeded());
    group->onLeave = [&] { c->endFromGroup(named); };
    settle(c->hangUp());
    EXPECT_EQ(alice.phase(), CallPhase::ended);
    EXPECT_EQ(alice.session()->endReason, "hangup");
}

TEST_F(SfuTest, ACallThatIsNotSettledOrNotTakenStaysOnItsRelayMedia)
{
    struct Case
    {
        const char *name;
        std::function<void()> arrange;
        std::size_t moves; // requests to move that are expected
    };
    const Case cases[] = {
        {"the unit is not available", [this] { unit->available = false; }, 0},
        {"no room", [this] { unit->roomId = std::nullopt; }, 1},
        {"a room for another call",
            [this] { unit->roomId = "00000000-0000-4000-8000-000000000001"; }, 1},
        {"the group run refuses", [this] { group->adopts = false; }, 1},
        {"the run has no group media", [this] { group->media = nullptr; }, 1},
    };
    useFakeUnit();
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        group = std::make_shared<FakeGroupController>();
        unit = std::make_shared<FakeSfuGateway>();
        k.arrange();
        replaceFakes();
        connect();
        ASSERT_TRUE(peer->send(peerState(true)));
        ASSERT_TRUE(spinUntil([&] { return unit->moves.size() >= k.moves; }));
        drain();
        EXPECT_EQ(unit->moves.size(), k.moves);
        EXPECT_FALSE(moved());
        EXPECT_FALSE(alice.lastMedia().closed);
        // The relay call still renegotiates.
        settle(alice.controller()->toggleVideo());
        EXPECT_TRUE(peer->waitFor("sdp.offer"));
        settle(alice.controller()->hangUp());
        EXPECT_EQ(alice.session()->endReason, "hangup");
        EXPECT_FALSE(group->did_("leave"));
        EXPECT_FALSE(group->did_("ended")) << "the end hook outlived a failed move";
        alice.controller()->dismiss();
    }
}

TEST_F(SfuTest, VideoOnOneSideOnlyOrANegotiationUnderWayHoldsTheMoveBack)
{
    useFakeUnit();
    connect();
    ASSERT_TRUE(spinUntil([&] { return announced(); }));
    // The peer's camera is on and Alice's is not: no move.
    ASSERT_TRUE(peer->send(peerState(true, true)));
    ASSERT_TRUE(spinUntil([&] { return alice.session()->peerVideo; }));
    drain();
    EXPECT_TRUE(unit->moves.empty());

    // Alice's camera on: her offer is pending, so still no move.
    settle(alice.controller()->toggleVideo());
    ASSERT_TRUE(peer->waitFor("sdp.offer"));
    ASSERT_TRUE(peer->send(peerState(true, true)));
    drain();
    EXPECT_TRUE(unit->moves.empty());

    // Answered and settled: the next frame from the peer moves the call, with video.
    ASSERT_TRUE(peer->send(Json {{"type", "sdp.answer"},
        {"offerId", peer->framesOf("sdp.offer")[0]["offerId"]}, {"sdp", "v=0 video"}}));
    ASSERT_TRUE(spinUntil([&] { return alice.lastMedia().answersApplied.size() == 2; }));
    ASSERT_TRUE(peer->send(peerState(true, true)));
    ASSERT_TRUE(spinUntil([&] { return moved(); }));
    EXPECT_EQ(unit->moves, (std::vector<bool> {true}));
}

TEST_F(SfuTest, MuteDuringTheMoveReachesTheGroupRunAndAnEndOffersItTheDeviceSession)
{
    useFakeUnit();
    for (const bool takes : {true, false}) {
        SCOPED_TRACE(takes ? "the run takes the device" : "the run lets it go");
        group = std::make_shared<FakeGroupController>();
        group->takesDevice = takes;
        group->holdAdopt = std::make_shared<CallLatch>();
        replaceFakes();
        connect();
        ASSERT_TRUE(peer->send(peerState(true)));
        ASSERT_TRUE(spinUntil([&] { return !group->rooms.empty(); }));
        // Own video is refused while the move runs.
        settle(alice.controller()->toggleVideo());
        EXPECT_FALSE(alice.session()->ownVideo);
        alice.controller()->toggleMute();
        EXPECT_TRUE(group->did_("mute 1"));
        group->holdAdopt->open();
        ASSERT_TRUE(spinUntil([&] { return moved(); }));

        // The peer hangs up: the call ends here, and the group run is offered the device.
        alice.deviceRequests.clear();
        ASSERT_TRUE(settle(bob.gateway->end(peer->callId, "hangup")).succeeded());
        ASSERT_TRUE(spinUntil([&] { return alice.phase() == CallPhase::ended; }));
        ASSERT_TRUE(spinUntil([&] { return group->did_("ended"); }));
        EXPECT_TRUE(group->handed);
        const auto stopped = [&] {
            return std::count(alice.deviceRequests.begin(), alice.deviceRequests.end(), "stop");
        };
        if (takes) {
            drain();
            EXPECT_EQ(stopped(), 0) << "the group run's device session was stopped";
        } else {
            EXPECT_TRUE(spinUntil([&] { return stopped() == 1; }));
        }
        alice.controller()->dismiss();
        group->handed.reset();
    }
}

// The unit keeps a peer whose program died in the room and Alice's own connection to it stays
// up: a moved call ends as a lost relay call does, once the peer's media stops arriving, unless
// it comes back within the grace. A call that grew is the group run's to end.
TEST_F(SfuTest, AMovedCallWhosePeerIsNoLongerHeardEndsAsALostCall)
{
    useFakeUnit();
    const auto moveWith = [&](std::vector<std::string> participants) {
        group = std::make_shared<FakeGroupController>();
        replaceFakes();
        connect();
        ASSERT_TRUE(peer->send(peerState(true)));
        ASSERT_TRUE(spinUntil([&] { return moved(); }));
        group->run->participants = std::move(participants);
    };
    const auto silence = [&](bool quiet) {
        group->media->peerHeard = !quiet;
        emit group->media->connectionChanged();
    };

    moveWith({alice.account.id, bob.account.id});
    silence(true);
    EXPECT_EQ(alice.sounds->looping(), CallTone::reconnecting);
    alice.clock->advance(CallController::kReconnectGrace - std::chrono::seconds(1));
    silence(false);
    EXPECT_EQ(alice.phase(), CallPhase::active);
    EXPECT_FALSE(alice.sounds->looping());
    silence(true);
    alice.clock->advance(CallController::kReconnectGrace);
    EXPECT_EQ(alice.session()->endReason, "failed");
    EXPECT_EQ(callEndText("failed"), "Соединение потеряно");
    EXPECT_EQ(endReasons(peer->callId), std::vector<std::string> {"failed"})
        << "the server is told";
    EXPECT_TRUE(spinUntil([&] { return group->did_("ended"); }));
    alice.controller()->dismiss();

    // Grown to three: the peer's silence is the group run's business.
    moveWith({alice.account.id, bob.account.id, "00000000-0000-4000-8000-000000000003"});
    silence(true);
    alice.clock->advance(CallController::kReconnectGrace * 2);
    EXPECT_EQ(alice.phase(), CallPhase::active);
    group->onLeave = [&] { alice.controller()->endFromGroup(peer->callId); };
    settle(alice.controller()->hangUp());
    EXPECT_EQ(alice.session()->endReason, "hangup");
}

TEST_F(SfuTest, TheGroupRunSetsTheVideoHintOnlyForTheCurrentCallWithADeviceSession)
{
    const auto c = alice.controller();
    const auto refused = [&](const std::string &callId) {
        const auto outcome = settle(c->setDeviceVideoFromGroup(callId, true));
        const auto failure = outcome.failure<CallFailure>();
        return failure && failure->message() == "Сеанс устройства звонка недоступен.";
    };
    EXPECT_TRUE(refused("00000000-0000-4000-8000-000000000001")) << "no call";
    connect();
    EXPECT_TRUE(refused("00000000-0000-4000-8000-000000000001")) << "another call";
    EXPECT_TRUE(settle(c->setDeviceVideoFromGroup(peer->callId, true)).succeeded());
    EXPECT_TRUE(settle(c->setDeviceVideoFromGroup(peer->callId, false)).succeeded());
}

TEST_F(SfuTest, AGroupCallSessionKeepsOneToOneCallsFromStarting)
{
    group->session = true;
    useFakeUnit();
    // Exists only once something asked for it; the group calls build it themselves.
    alice.c.read(groupCallControllerProvider);
    settle(alice.controller()->start(bob.account.id, "Боб"));
    EXPECT_FALSE(alice.session());
    group->session = false;
    settle(alice.controller()->start(bob.account.id, "Боб"));
    EXPECT_EQ(alice.phase(), CallPhase::ringing);

    // Group invitations and ends are the group controller's to check.
    for (const auto &event :
        {core::Event {{"type", "call.group.incoming"}}, core::Event {{"type", "call.group.ended"}},
            core::Event {{"type", "call.incoming"}, {"groupCall", "true"}}}) {
        SCOPED_TRACE(event.dump());
        group->did.clear();
        settle(alice.controller()->handleEvent(event));
        EXPECT_EQ(group->did, (std::vector<std::string> {"check"}));
    }
}

} // namespace
} // namespace calls::test
