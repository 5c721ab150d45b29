// A connected one-to-one call moved onto the stand-in unit and handed to the group controllers of
// both sides: the room of the two is keyed for real with its media held, carries the call once the
// unit confirms it, may then grow by a third participant, and is dropped quietly when the unit
// does not confirm it in time.
#include "api/operations/calls_api.h"
#include "core/diagnostics/global_diagnostics.h"
#include "features/calls/device/call_device_session.h"
#include "group_call_fixture.h"
#include "log_capture.h"

#include <algorithm>
#include <gtest/gtest.h>

namespace calls::test {
namespace {

using namespace std::chrono_literals;

QCoro::Task<void> keep(QCoro::Task<bool> task, std::shared_ptr<std::optional<bool>> out)
{
    *out = co_await std::move(task);
}

class GroupCallTakeoverTest : public GroupCallTest
{
protected:
    void SetUp() override
    {
        GroupCallTest::SetUp();
        server().control("POST", "/calls/sfu", QJsonObject {{"url", "ws://127.0.0.1:9"}});
        for (auto *side : sides) {
            side->sfu->available.reset();
            side->sfu->localTicket = false;
        }
    }

    // Alice calls Bob and Bob answers, on the server only: the call both sides move.
    std::string connectedCall()
    {
        const api::CallsApi calls(client(), api::standardSerializers());
        const auto callId = api::test::newUuid();
        const auto start = api::make<api::StartCallRequest>([&](api::StartCallRequestBuilder &b) {
            b.set(&api::StartCallRequest::callId, callId)
                .set(&api::StartCallRequest::peerId, bob.account.id)
                .set(&api::StartCallRequest::offer, std::string("sealed-offer"));
        });
        EXPECT_TRUE(answer(calls.startCall(start, alice.account.auth())).ok);
        EXPECT_TRUE(answer(calls.acceptCall(callId, {"sealed-answer"}, bob.account.auth())).ok);
        return callId;
    }

    GroupRoomInfo roomFor(GroupSide &side, const std::string &callId, bool video = false)
    {
        const auto room = settle(side.sfu->personal(callId, video));
        EXPECT_TRUE(room.succeeded() && *room.value);
        return room.succeeded() && *room.value ? **room.value : GroupRoomInfo {};
    }

    // The side's adoption, running; its answer lands in the result once it has one.
    std::shared_ptr<std::optional<bool>> adopt(GroupSide &side, GroupRoomInfo room, GroupSide &peer,
        bool muted = false, bool video = false)
    {
        auto result = std::make_shared<std::optional<bool>>();
        core::detach(keep(side.controller()->adoptPersonal(
                              std::move(room), alice.account.id, muted, peer.account.id, video),
            result));
        return result;
    }

    using Adoption = std::pair<GroupSide *, std::shared_ptr<std::optional<bool>>>;

    // Moves the adopting sides' clocks on, `step` at a time, each once its adoption waits on the
    // clock again (the poll timer and the adoption's own pause), until every adoption has its
    // answer or `by` has passed.
    void drive(const std::vector<Adoption> &adoptions, std::chrono::milliseconds by,
        std::chrono::milliseconds step)
    {
        const auto answered = [&] {
            return std::all_of(adoptions.begin(), adoptions.end(),
                [](const Adoption &a) { return a.second->has_value(); });
        };
        for (auto left = by; left.count() > 0 && !answered(); left -= step) {
            for (const auto &[side, result] : adoptions) {
                const auto parked = [side = side, result = result] {
                    return result->has_value() || side->clock->pendingCount() >= 2;
                };
                ASSERT_TRUE(spinUntil(parked));
                if (!result->has_value())
                    side->clock->advance(step);
            }
        }
        for (const auto &[side, result] : adoptions)
            spinUntil([result = result] { return result->has_value(); }, 1s);
    }

    // Both sides hand the call over; true once both have taken it.
    bool moved(const std::string &callId)
    {
        const auto forAlice = adopt(alice, roomFor(alice, callId), bob, true);
        const auto forBob = adopt(bob, roomFor(bob, callId), alice);
        drive({{&alice, forAlice}, {&bob, forBob}}, SfuGroupCallController::kAdoptWait, 100ms);
        return forAlice->value_or(false) && forBob->value_or(false);
    }

    void passAll(std::chrono::seconds by)
    {
        for (auto left = by; left.count() > 0; left -= SfuGroupCallController::kPollEvery) {
            for (auto *side : {&alice, &bob, &carol})
                side->pass(SfuGroupCallController::kPollEvery);
        }
    }
};

TEST_F(GroupCallTakeoverTest, BothSidesTakeTheCallOverOnceTheUnitConfirmsAndItMayGrowByAThird)
{
    const auto callId = connectedCall();
    const auto forAlice = adopt(alice, roomFor(alice, callId), bob, true);
    const auto forBob = adopt(bob, roomFor(bob, callId), alice);

    // Until the unit confirms, the run shows nothing and its media neither sends nor plays.
    ASSERT_EQ(alice.phase(), CallPhase::connecting);
    EXPECT_EQ(alice.session()->roster.groupId(), callId);
    EXPECT_TRUE(alice.session()->muted);
    ASSERT_TRUE(spinUntil([&] { return !alice.media.empty() && !bob.media.empty(); }));
    EXPECT_TRUE(alice.media.back()->saw("hold 1"));
    EXPECT_TRUE(alice.media.back()->saw("mute 1"));
    EXPECT_FALSE(alice.controller()->canInvitePersonal());
    EXPECT_TRUE(alice.deviceRequests.empty()) << "the one-to-one call keeps its device session";

    drive({{&alice, forAlice}, {&bob, forBob}}, SfuGroupCallController::kAdoptWait, 100ms);
    ASSERT_EQ(*forAlice, std::optional(true));
    ASSERT_EQ(*forBob, std::optional(true));
    for (auto *side : {&alice, &bob}) {
        SCOPED_TRACE(side->account.nickname);
        EXPECT_EQ(side->phase(), CallPhase::active);
        // Released once, after both keys of the room were in place.
        const auto &did = side->media.back()->did;
        const auto keyed = std::find_if(did.begin(), did.end(),
            [](const std::string &d) { return d.rfind("keys 2 ", 0) == 0; });
        const auto released = std::find(did.begin(), did.end(), "hold 0");
        EXPECT_TRUE(keyed < released && released != did.end());
        EXPECT_EQ(std::count(did.begin(), did.end(), "hold 0"), 1);
        EXPECT_TRUE(side->controller()->adoptedTwoPerson());
        EXPECT_TRUE(side->controller()->currentRun()->fromPersonal);
    }
    EXPECT_EQ(alice.session()->connected, std::set<std::string> {bob.account.id});
    EXPECT_TRUE(alice.controller()->canInvitePersonal());
    alice.lock();
    EXPECT_FALSE(alice.controller()->canInvitePersonal()) << "locked";
    alice.unlock();

    // Carol is invited from the moved call and joins it.
    const auto invited = settle(alice.controller()->invite(carol.account.id));
    ASSERT_TRUE(invited.succeeded());
    EXPECT_EQ(*invited.value, std::nullopt);
    EXPECT_FALSE(alice.controller()->canInvitePersonal()) << "three now";
    EXPECT_FALSE(alice.controller()->adoptedTwoPerson());
    passAll(2s);
    EXPECT_EQ(bob.session()->roster.participants().size(), 3u) << "bob verified the addition";
    carol.poll();
    ASSERT_EQ(carol.phase(), CallPhase::incoming);
    settle(carol.controller()->accept());
    passAll(6s);
    for (auto *side : {&alice, &bob, &carol}) {
        SCOPED_TRACE(side->account.nickname);
        EXPECT_EQ(side->phase(), CallPhase::active);
        EXPECT_EQ(side->session()->connected.size(), 2u);
    }

    // Bob's one-to-one call ends: his run goes on with its device session, whose hang-up now
    // leaves the group call.
    const auto device = std::make_shared<CallDeviceSession>(
        bob.c.read(core::hostMessengerProvider), callId, false, [] { ADD_FAILURE(); });
    const auto kept = settle(bob.controller()->personalEnded(device));
    EXPECT_EQ(kept.value, std::optional(true));
    EXPECT_EQ(bob.phase(), CallPhase::active);
    EXPECT_FALSE(bob.controller()->currentRun()->fromPersonal);
    settle(device->start());
    bob.host.send(QStringLiteral("zemaro/call_device"), QStringLiteral("hangUp"),
        QVariantMap {{QStringLiteral("callId"), QString::fromStdString(callId)}});
    ASSERT_TRUE(spinUntil([&] { return !bob.session(); }));
    EXPECT_TRUE(spinUntil([&] { return statusOf(alice, callId, bob.account.id) == "left"; }));

    // Without a device session offered, nothing is kept, but the call still goes on.
    EXPECT_EQ(settle(alice.controller()->personalEnded(nullptr)).value, std::optional(false));
    EXPECT_EQ(alice.phase(), CallPhase::active);
}

TEST_F(GroupCallTakeoverTest, AnEndOfTheOneToOneCallOnEitherSideLeavesARunOfTwo)
{
    const auto callId = connectedCall();
    ASSERT_TRUE(moved(callId));

    // This room's leaves only: the run of the test before may still be leaving its own.
    const auto leaves = [&callId] {
        const auto all = server().log("POST", "/api/v1/calls/groups/{groupId}/leave");
        return std::count_if(all.begin(), all.end(), [&callId](const QJsonValue &entry) {
            return entry.toObject().value("path").toString().contains(
                QString::fromStdString(callId));
        });
    };
    // Bob's call ended: his run of two is left, and its device session is not kept.
    const auto device = std::make_shared<CallDeviceSession>(
        bob.c.read(core::hostMessengerProvider), callId, false, [] {});
    EXPECT_EQ(settle(bob.controller()->personalEnded(device)).value, std::optional(false));
    EXPECT_FALSE(bob.session());
    EXPECT_TRUE(bob.media.back()->closed);
    EXPECT_EQ(leaves(), 1);

    // Alice hangs up her side: her run is left as well. The server ended the room with Bob's
    // leave, which is no failure worth a line in the log.
    testing_support::LogCapture log(QStringLiteral("app.calls"));
    settle(alice.controller()->leave());
    EXPECT_FALSE(alice.session());
    EXPECT_TRUE(alice.media.back()->closed);
    EXPECT_EQ(leaves(), 2);
    EXPECT_FALSE(log.text().contains(QLatin1String("not left"))) << log.text().toStdString();

    // With no run left, an end means nothing to the group.
    EXPECT_EQ(settle(alice.controller()->personalEnded(nullptr)).value, std::optional(false));
}

TEST_F(GroupCallTakeoverTest, APeerWhoHangsUpAMovedCallOfTwoEndsItHereAsAHangUp)
{
    const auto callId = connectedCall();
    ASSERT_TRUE(moved(callId));

    // Alice hangs up: her run leaves the room, which ends it on the server. Bob's next poll finds
    // the room gone; his call ends on its one-to-one screen as after any hang-up, with no group
    // screen saying the group call ended.
    settle(alice.controller()->leave());
    testing_support::LogCapture log(QStringLiteral("app.calls"));
    bob.pass(SfuGroupCallController::kPollEvery);
    ASSERT_TRUE(spinUntil([&] { return !bob.controller()->currentRun(); }));
    EXPECT_FALSE(bob.session()) << bob.message().value_or("a session without a message");
    EXPECT_TRUE(bob.media.back()->closed);
    EXPECT_TRUE(log.text().contains(QLatin1String("the peer left the moved call")))
        << log.text().toStdString();
    EXPECT_FALSE(log.text().contains(QLatin1String("a group call ended")))
        << log.text().toStdString();
    EXPECT_TRUE(bob.reports.empty());
}

TEST_F(GroupCallTakeoverTest, AMovedCallThatGrewAndIsTwoAgainEndsAsACallOfTwo)
{
    const auto callId = connectedCall();
    ASSERT_TRUE(moved(callId));
    const auto invited = settle(alice.controller()->invite(carol.account.id));
    ASSERT_TRUE(invited.succeeded());
    ASSERT_EQ(*invited.value, std::nullopt);
    passAll(2s);
    carol.poll();
    ASSERT_EQ(carol.phase(), CallPhase::incoming);
    settle(carol.controller()->accept());
    passAll(6s);
    settle(carol.controller()->leave());
    ASSERT_TRUE(spinUntil([&] { return statusOf(alice, callId, carol.account.id) == "left"; }));
    // Both polls see her gone.
    passAll(2s);

    // Alice hangs up her one-to-one call: with Carol gone her run leaves with it instead of
    // going on alone, and Bob's call ends on its own screen as after any hang-up.
    testing_support::LogCapture log(QStringLiteral("app.calls"));
    EXPECT_EQ(settle(alice.controller()->personalEnded(nullptr)).value, std::optional(false));
    EXPECT_FALSE(alice.controller()->currentRun());
    bob.pass(SfuGroupCallController::kPollEvery);
    ASSERT_TRUE(spinUntil([&] { return !bob.controller()->currentRun(); }));
    EXPECT_FALSE(bob.session()) << bob.message().value_or("a session without a message");
    EXPECT_TRUE(log.text().contains(QLatin1String("the peer left the moved call")))
        << log.text().toStdString();
    EXPECT_FALSE(log.text().contains(QLatin1String("a group call ended")))
        << log.text().toStdString();
}

TEST_F(GroupCallTakeoverTest, ARoomTheUnitDoesNotConfirmInTimeIsDroppedWithoutATrace)
{
    // Bob never takes his side over, so the keys of the room are never complete.
    const auto callId = connectedCall();
    const auto forAlice = adopt(alice, roomFor(alice, callId), bob);
    roomFor(bob, callId);
    drive({{&alice, forAlice}}, SfuGroupCallController::kAdoptWait - 1s, 1s);
    EXPECT_FALSE(forAlice->has_value()) << "still waiting";
    EXPECT_EQ(alice.phase(), CallPhase::connecting);
    EXPECT_FALSE(alice.controller()->canInvitePersonal());

    drive({{&alice, forAlice}}, 2s, 1s);
    ASSERT_EQ(*forAlice, std::optional(false));
    EXPECT_FALSE(alice.session()) << "no session and no message";
    EXPECT_TRUE(alice.media.back()->closed);
    EXPECT_FALSE(alice.media.back()->saw("hold 0"));
    EXPECT_TRUE(spinUntil([&] {
        return server().log("POST", "/api/v1/calls/groups/{groupId}/leave").size() == 1;
    })) << "left on the server";
    EXPECT_TRUE(alice.reports.empty());
}

TEST_F(GroupCallTakeoverTest, ARoomThatIsNotExactlyTheTwoJoinedIsRefusedAtOnce)
{
    const auto member = [](const GroupSide &side, const char *status) {
        return GroupMemberInfo {side.account.id, status, std::nullopt, std::nullopt};
    };
    GroupRoomInfo good;
    good.groupId = core::Uuid::generate().toString();
    good.hostId = alice.account.id;
    good.members = {member(alice, "joined"), member(bob, "joined")};

    struct Case
    {
        const char *name;
        std::function<void(GroupRoomInfo &)> spoil;
        std::string peer;
    };
    const std::vector<Case> cases {
        {"a third member", [&](GroupRoomInfo &r) { r.members.push_back(member(carol, "joined")); },
            bob.account.id},
        {"revision 1", [](GroupRoomInfo &r) { r.revision = 1; }, bob.account.id},
        {"the peer still invited", [&](GroupRoomInfo &r) { r.members[1] = member(bob, "invited"); },
            bob.account.id},
        {"another host", [&](GroupRoomInfo &r) { r.hostId = bob.account.id; }, bob.account.id},
        {"another peer", [](GroupRoomInfo &) {}, carol.account.id},
        {"this account as the peer", [](GroupRoomInfo &) {}, alice.account.id},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto room = good;
        c.spoil(room);
        const auto adopted = settle(
            alice.controller()->adoptPersonal(room, alice.account.id, false, c.peer, false));
        EXPECT_EQ(adopted.value, std::optional(false));
        EXPECT_FALSE(alice.session());
    }
    EXPECT_TRUE(alice.sfu->prepared.empty()) << "nothing was opened";

    // A sound room, but this device is locked, or already in a group call.
    alice.lock();
    EXPECT_EQ(settle(alice.controller()->adoptPersonal(
                         good, alice.account.id, false, bob.account.id, false))
                  .value,
        std::optional(false));
    alice.unlock();
    settle(alice.controller()->start(ids({&carol}), false));
    ASSERT_TRUE(alice.session());
    EXPECT_EQ(settle(alice.controller()->adoptPersonal(
                         good, alice.account.id, false, bob.account.id, false))
                  .value,
        std::optional(false));
    EXPECT_FALSE(alice.controller()->currentRun()->fromPersonal);
}

} // namespace
} // namespace calls::test
