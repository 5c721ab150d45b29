#include "api/operations/group_calls_api.h"
#include "features/calls/group/group_calls_api.h"
#include "group_call_fixture.h"

#include <algorithm>
#include <gtest/gtest.h>

namespace calls::test {
namespace {

using namespace std::chrono_literals;

// The whole road on the stand-in server with its stand-in media unit: every session is the
// server's own, keys are sealed, exchanged and opened for real, only the media is scripted.
class GroupCallEpochsTest : public GroupCallTest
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
    // Every side's polls for `by`, in poll steps.
    void passAll(std::chrono::seconds by)
    {
        for (auto left = by; left.count() > 0; left -= SfuGroupCallController::kPollEvery) {
            for (auto *side : sides)
                side->pass(SfuGroupCallController::kPollEvery);
        }
    }
    std::set<std::string> connectedOf(GroupSide &side)
    {
        const auto session = side.session();
        return session ? session->connected : std::set<std::string> {};
    }
    // The side's gateway to the stand-in server, for a server of another make to stand before.
    std::shared_ptr<GroupCallsGateway> standIn(GroupSide &side)
    {
        return std::make_shared<GroupCallsApi>(
            std::make_shared<api::GroupCallsApi>(client(), api::standardSerializers()),
            accounts::DeviceSecret::fromText(side.account.secret));
    }
    std::int64_t epochOf(GroupSide &side)
    {
        const auto room = settle(
            side.c.read(groupCallsGatewayProvider)->state(side.session()->roster.groupId()));
        return room.succeeded() ? room.value->mediaEpoch : -1;
    }
};

TEST_F(GroupCallEpochsTest, EveryJoinAndLeaveStartsANewEpochThatAllJoinedDevicesKey)
{
    settle(alice.controller()->start(ids({&bob, &carol}), false));
    ASSERT_EQ(alice.phase(), CallPhase::ringing);
    const auto first = epochOf(alice);

    bob.poll();
    ASSERT_EQ(bob.phase(), CallPhase::incoming);
    settle(bob.controller()->accept());
    EXPECT_GT(epochOf(alice), first) << "a join starts a new epoch";
    passAll(6s);
    EXPECT_EQ(alice.phase(), CallPhase::active);
    EXPECT_EQ(bob.phase(), CallPhase::active);
    EXPECT_EQ(connectedOf(alice), std::set<std::string> {bob.account.id});
    EXPECT_EQ(alice.session()->verified, std::set<std::string> {bob.account.id});
    EXPECT_EQ(alice.media.back()->did.back().rfind("keys 2 ", 0), 0u) << "both keys, one epoch";

    // Carol joins: alice and bob play on under their last keys while hers are keyed, since she
    // never held those.
    carol.poll();
    settle(carol.controller()->accept());
    const auto withCarol = epochOf(alice);
    const auto keyedBeforeJoin = alice.media.back()->did.size();
    alice.pass(SfuGroupCallController::kPollEvery);
    EXPECT_EQ(alice.phase(), CallPhase::active) << "no pause while the next epoch is keyed";
    ASSERT_GT(alice.media.back()->did.size(), keyedBeforeJoin);
    const auto bridge = std::min(alice.account.id, bob.account.id) + " "
        + std::max(alice.account.id, bob.account.id);
    EXPECT_EQ(alice.media.back()->did[keyedBeforeJoin], "bridge " + bridge);
    passAll(6s);
    for (auto *side : {&alice, &bob, &carol}) {
        SCOPED_TRACE(side->account.nickname);
        EXPECT_EQ(side->phase(), CallPhase::active);
        EXPECT_EQ(connectedOf(*side).size(), 2u);
        EXPECT_EQ(side->media.back()->did.back(), "keys 3 " + std::to_string(withCarol));
    }

    // Carol leaves: she holds every key of that epoch, so the others' media stops at once and
    // waits for the next keys; nothing more leaves under the old ones.
    settle(carol.controller()->leave());
    EXPECT_GT(epochOf(alice), withCarol) << "a leave starts a new epoch";
    for (auto *side : {&alice, &bob}) {
        SCOPED_TRACE(side->account.nickname);
        const auto keyedBefore = side->media.back()->did.size();
        side->pass(SfuGroupCallController::kPollEvery);
        ASSERT_GT(side->media.back()->did.size(), keyedBefore);
        EXPECT_EQ(side->media.back()->did[keyedBefore], "suspend");
        for (auto it = side->media.back()->did.begin() + keyedBefore;
             it != side->media.back()->did.end(); ++it)
            EXPECT_EQ(it->rfind("bridge", 0), std::string::npos) << *it;
        if (side->media.back()->did.back().rfind("keys", 0) != 0) {
            EXPECT_EQ(side->phase(), CallPhase::connecting);
            EXPECT_TRUE(connectedOf(*side).empty());
        }
    }
    passAll(6s);
    EXPECT_EQ(alice.phase(), CallPhase::active);
    EXPECT_EQ(connectedOf(alice), std::set<std::string> {bob.account.id});
    EXPECT_EQ(alice.media.back()->did.back(), "keys 2 " + std::to_string(epochOf(alice)));
    EXPECT_FALSE(carol.session());
}

// Media that cannot seal what it sends ends the call with the reason, rather than running it.
TEST_F(GroupCallEpochsTest, MediaThatCannotSealEndsTheCallWithItsText)
{
    for (const char *text :
        {"Шифрование медиа недоступно.", "Не удалось включить шифрование медиа."}) {
        SCOPED_TRACE(text);
        settle(alice.controller()->start(ids({&bob}), false));
        ASSERT_FALSE(alice.media.empty());
        alice.media.back()->keysFailure = text;
        bob.poll();
        settle(bob.controller()->accept());
        passAll(6s);
        EXPECT_EQ(alice.phase(), CallPhase::ended);
        EXPECT_EQ(alice.message(), text);
        settle(alice.controller()->leave());
        settle(bob.controller()->leave());
    }
}

TEST_F(GroupCallEpochsTest, AMemberInvitesAFourthWhoJoinsAtTheNextRevision)
{
    settle(alice.controller()->start(ids({&bob}), false));
    bob.poll();
    settle(bob.controller()->accept());
    passAll(6s);
    ASSERT_EQ(bob.phase(), CallPhase::active);

    const auto invited = settle(bob.controller()->invite(carol.account.id));
    ASSERT_TRUE(invited.succeeded());
    EXPECT_EQ(*invited.value, std::nullopt) << "the addition went through";
    EXPECT_EQ(bob.session()->roster.revision(), 1);
    passAll(2s);
    EXPECT_EQ(alice.session()->roster.revision(), 1) << "alice verified bob's addition";
    EXPECT_EQ(alice.session()->roster.participants().size(), 3u);

    carol.poll();
    ASSERT_EQ(carol.phase(), CallPhase::incoming);
    EXPECT_EQ(carol.session()->roster.revision(), 1);
    settle(carol.controller()->accept());
    passAll(6s);
    EXPECT_EQ(carol.phase(), CallPhase::active);
    EXPECT_EQ(connectedOf(carol).size(), 2u);

    // Dave, then nobody more: the roster may grow, the call may not.
    EXPECT_EQ(*settle(alice.controller()->invite(dave.account.id)).value, std::nullopt);
    EXPECT_EQ(*settle(alice.controller()->invite(dave.account.id)).value,
        std::optional<std::string>("В звонке уже четыре участника."));
}

TEST_F(GroupCallEpochsTest, ALockedDeviceKeepsItsKeyedCallButWaitsForThePinAtANewEpoch)
{
    settle(alice.controller()->start(ids({&bob, &carol}), false));
    bob.poll();
    settle(bob.controller()->accept());
    passAll(6s);
    ASSERT_EQ(bob.phase(), CallPhase::active);

    bob.lock();
    passAll(4s);
    EXPECT_EQ(bob.phase(), CallPhase::active) << "a keyed call goes on while locked";
    EXPECT_TRUE(bob.c.read(pin::pinCallActivityProvider)->active());

    carol.poll();
    settle(carol.controller()->accept());
    passAll(6s);
    EXPECT_EQ(bob.phase(), CallPhase::connecting) << "a new epoch needs the PIN";
    EXPECT_EQ(carol.phase(), CallPhase::connecting);
    // Alice plays on with bob under their last keys for a few seconds, then waits for bob's key
    // of the epoch like carol; nobody gives up meanwhile.
    EXPECT_EQ(alice.phase(), CallPhase::active);
    EXPECT_EQ(connectedOf(alice), std::set<std::string> {bob.account.id});
    passAll(std::chrono::duration_cast<std::chrono::seconds>(GroupCallMedia::kEpochBridge));
    EXPECT_EQ(alice.phase(), CallPhase::connecting) << "the old keys are not used for long";
    EXPECT_EQ(alice.media.back()->did.back(), "suspend");
    EXPECT_EQ(carol.phase(), CallPhase::connecting);

    bob.unlock();
    passAll(6s);
    for (auto *side : {&alice, &bob, &carol}) {
        SCOPED_TRACE(side->account.nickname);
        EXPECT_EQ(side->phase(), CallPhase::active);
        EXPECT_EQ(connectedOf(*side).size(), 2u);
    }
}

TEST_F(GroupCallEpochsTest, AnAnswerFromTheNotificationAcceptsOnceTheInvitationOpens)
{
    settle(alice.controller()->start(ids({&bob, &carol}), false));
    const auto groupId = alice.session()->roster.groupId();
    const auto now = bob.clock->now().toMSecsSinceEpoch();
    // The notification may write the id in the other case: it is still this call.
    const auto upper = QString::fromStdString(groupId).toUpper().toStdString();
    const auto withDigit = [&](std::size_t at, char digit) {
        auto id = groupId;
        id[at] = digit;
        return id;
    };

    const struct
    {
        const char *why;
        std::string groupId;
        std::int64_t expiresAt;
    } ignored[] = {
        {"expired", upper, now},
        {"not an id", "not-an-id", now + 60000},
        {"version 9", withDigit(14, '9'), now + 60000},
        {"variant c", withDigit(19, 'c'), now + 60000},
    };
    for (const auto &c : ignored) {
        SCOPED_TRACE(c.why);
        bob.controller()->answerFromNotification(c.groupId, c.expiresAt);
        spinUntil([] { return false; }, std::chrono::milliseconds(200));
        EXPECT_FALSE(bob.session()) << "nothing is fetched or opened";
    }

    bob.controller()->answerFromNotification(upper, now + 60000);
    ASSERT_TRUE(spinUntil([&] { return bob.phase() == CallPhase::connecting; }));
    EXPECT_FALSE(bob.ringing()) << "answered, so nothing rings";

    carol.poll();
    ASSERT_EQ(carol.phase(), CallPhase::incoming);
    carol.controller()->answerFromNotification(
        upper, carol.clock->now().toMSecsSinceEpoch() + 60000);
    ASSERT_TRUE(spinUntil([&] { return carol.phase() == CallPhase::connecting; }))
        << "the ringing call is accepted at once";

    passAll(6s);
    for (auto *side : {&alice, &bob, &carol}) {
        SCOPED_TRACE(side->account.nickname);
        EXPECT_EQ(side->phase(), CallPhase::active);
    }
}

// A server of another make in front of the stand-in one: its answers are rewritten as it writes
// them, and its requests passed on as the stand-in server is asked.
class RewritingServer : public GroupCallsGateway
{
public:
    explicit RewritingServer(std::shared_ptr<GroupCallsGateway> inner)
        : m_inner(std::move(inner))
    { }
    QCoro::Task<GroupRoomInfo> create(std::string groupId, GroupEnvelopes invitations) override
    {
        co_return written(co_await m_inner->create(std::move(groupId), std::move(invitations)));
    }
    QCoro::Task<std::optional<GroupRoomInfo>> incoming() override
    {
        auto room = co_await m_inner->incoming();
        if (room)
            room = written(std::move(*room));
        co_return room;
    }
    QCoro::Task<GroupRoomInfo> state(std::string groupId) override
    {
        co_return written(co_await m_inner->state(asked(groupId)));
    }
    QCoro::Task<GroupRoomInfo> join(std::string groupId) override
    {
        co_return written(co_await m_inner->join(asked(groupId)));
    }
    QCoro::Task<void> decline(std::string groupId) override
    {
        co_await m_inner->decline(asked(groupId));
    }
    QCoro::Task<void> leave(std::string groupId) override
    {
        co_await m_inner->leave(asked(groupId));
    }
    QCoro::Task<GroupRoomInfo> invite(std::string groupId, std::string updateId,
        std::int64_t expectedRevision, std::string peerId, GroupEnvelopes envelopes) override
    {
        const auto group = asked(groupId);
        co_return written(co_await m_inner->invite(group, std::move(updateId), expectedRevision,
            std::move(peerId), sent(std::move(envelopes))));
    }

protected:
    static std::string upperOf(const std::string &id)
    {
        return QString::fromStdString(id).toUpper().toStdString();
    }
    virtual GroupRoomInfo written(GroupRoomInfo room) = 0;
    // A request's group id as the stand-in server is asked for it.
    virtual std::string asked(const std::string &groupId) { return groupId; }
    virtual GroupEnvelopes sent(GroupEnvelopes envelopes) { return envelopes; }

private:
    std::shared_ptr<GroupCallsGateway> m_inner;
};

// Device ids and media nonces in upper case, the members' accounts too where `accounts` is set,
// from the answer after `upper` turns on.
class UpperCaseMembers final : public RewritingServer
{
public:
    UpperCaseMembers(std::shared_ptr<GroupCallsGateway> inner, bool accounts)
        : RewritingServer(std::move(inner))
        , m_accounts(accounts)
    { }

    bool upper = true;

private:
    GroupRoomInfo written(GroupRoomInfo room) override
    {
        if (!upper)
            return room;
        for (auto &member : room.members) {
            if (m_accounts)
                member.accountId = upperOf(member.accountId);
            for (auto *id : {&member.deviceId, &member.mediaNonce}) {
                if (*id)
                    **id = upperOf(**id);
            }
        }
        return room;
    }
    bool m_accounts;
};

// The server writes device ids and media nonces in upper case, the same text for every device.
TEST_F(GroupCallEpochsTest, IdsTheServerWritesInUpperCaseKeyTheCallAsTheSameIds)
{
    for (auto *side : {&alice, &bob}) {
        side->c.overrideWithValue<GroupCallsGateway>(groupCallsGatewayProvider,
            std::make_shared<UpperCaseMembers>(standIn(*side), /*accounts=*/false));
        // Every other exchange names the same keys by their ids in upper case, and each key comes
        // once more under its sender in upper case.
        side->sfu->rewriteKeys = [flip = false](std::vector<SfuIncomingKey> &keys) mutable {
            flip = !flip;
            const auto upper = [](const std::string &id) {
                return QString::fromStdString(id).toUpper().toStdString();
            };
            const auto count = keys.size();
            for (std::size_t at = 0; at < count; ++at) {
                if (flip)
                    keys[at].messageId = upper(keys[at].messageId);
                auto again = keys[at];
                again.senderId = upper(again.senderId);
                keys.push_back(std::move(again));
            }
        };
    }
    settle(alice.controller()->start(ids({&bob}), false));
    bob.poll();
    ASSERT_EQ(bob.phase(), CallPhase::incoming);
    settle(bob.controller()->accept());
    passAll(10s);
    for (auto *side : {&alice, &bob}) {
        SCOPED_TRACE(side->account.nickname);
        EXPECT_EQ(side->phase(), CallPhase::active);
        EXPECT_EQ(side->message(), std::nullopt);
        EXPECT_EQ(connectedOf(*side).size(), 1u);
    }
}

TEST_F(GroupCallEpochsTest, MembersTheServerWritesInUpperCasePlayOnThroughAJoin)
{
    const struct
    {
        const char *why;
        bool fromTheStart;
    } cases[] = {
        {"from the start", true},
        {"from the join on", false},
    };
    const auto bridge = std::min(alice.account.id, bob.account.id) + " "
        + std::max(alice.account.id, bob.account.id);
    std::vector<std::shared_ptr<UpperCaseMembers>> servers;
    for (auto *side : {&alice, &bob, &carol}) {
        servers.push_back(std::make_shared<UpperCaseMembers>(standIn(*side), /*accounts=*/true));
        side->c.overrideWithValue<GroupCallsGateway>(groupCallsGatewayProvider, servers.back());
    }
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        for (const auto &server : servers)
            server->upper = c.fromTheStart;
        settle(alice.controller()->start(ids({&bob, &carol}), false));
        bob.poll();
        settle(bob.controller()->accept());
        passAll(6s);
        ASSERT_EQ(alice.phase(), CallPhase::active);

        for (const auto &server : servers)
            server->upper = true;
        carol.poll();
        settle(carol.controller()->accept());
        const auto keyedBeforeJoin = alice.media.back()->did.size();
        alice.pass(SfuGroupCallController::kPollEvery);
        EXPECT_EQ(alice.phase(), CallPhase::active) << "no pause while the next epoch is keyed";
        ASSERT_GT(alice.media.back()->did.size(), keyedBeforeJoin);
        EXPECT_EQ(alice.media.back()->did[keyedBeforeJoin], "bridge " + bridge);
        EXPECT_EQ(connectedOf(alice), std::set<std::string> {bob.account.id});
        passAll(6s);
        for (auto *side : {&alice, &bob, &carol}) {
            SCOPED_TRACE(side->account.nickname);
            EXPECT_EQ(side->phase(), CallPhase::active);
            EXPECT_EQ(side->message(), std::nullopt);
            EXPECT_EQ(connectedOf(*side).size(), 2u);
        }
        for (auto *side : {&alice, &bob, &carol})
            settle(side->controller()->leave());
    }
}

// A server that writes every id of its rooms in upper case and finds a call only under the id
// as it wrote it. The stand-in server behind it is asked in lower case.
class UpperCaseServer final : public RewritingServer
{
public:
    using RewritingServer::RewritingServer;

    // Every group id a request named, as it named it.
    std::vector<std::string> named;

private:
    static std::string lower(const std::string &id)
    {
        return core::canonicalUuidText(id).value_or(id);
    }
    std::string asked(const std::string &groupId) override
    {
        named.push_back(groupId);
        if (groupId != upperOf(groupId))
            throw CallFailure("Сервер отклонил запрос звонка.", CallFailureKind::refused);
        return lower(groupId);
    }
    GroupEnvelopes sent(GroupEnvelopes envelopes) override
    {
        for (auto &envelope : envelopes)
            envelope.accountId = lower(envelope.accountId);
        return envelopes;
    }
    GroupRoomInfo written(GroupRoomInfo room) override
    {
        for (auto *id : {&room.groupId, &room.hostId})
            *id = upperOf(*id);
        for (auto *id : {&room.inviterId, &room.invitationId}) {
            if (*id)
                **id = upperOf(**id);
        }
        for (auto &member : room.members)
            member.accountId = upperOf(member.accountId);
        for (auto &update : room.updates) {
            for (auto *id : {&update.updateId, &update.inviterId, &update.peerId})
                *id = upperOf(*id);
        }
        return room;
    }
};

// Every id of the rooms in upper case, the sealed texts in lower case: the invitations open and
// ring, the call keys and grows by an addition, and every request names the call as the server
// writes it.
TEST_F(GroupCallEpochsTest, ACallWhoseIdsTheServerWritesInUpperCaseOpensKeysAndGrows)
{
    std::map<GroupSide *, std::shared_ptr<UpperCaseServer>> servers;
    for (auto *side : {&alice, &bob, &carol}) {
        servers[side] = std::make_shared<UpperCaseServer>(standIn(*side));
        side->c.overrideWithValue<GroupCallsGateway>(groupCallsGatewayProvider, servers[side]);
    }
    settle(alice.controller()->start(ids({&bob}), false));
    ASSERT_EQ(alice.phase(), CallPhase::ringing);
    const auto upper
        = QString::fromStdString(alice.session()->roster.groupId()).toUpper().toStdString();
    bob.poll();
    ASSERT_EQ(bob.phase(), CallPhase::incoming) << "the invitation opens";
    EXPECT_EQ(bob.tones->heard, std::vector<std::string> {"loop incoming"});
    settle(bob.controller()->accept());
    passAll(6s);
    ASSERT_EQ(bob.phase(), CallPhase::active);
    ASSERT_EQ(alice.phase(), CallPhase::active);

    const auto invited = settle(bob.controller()->invite(carol.account.id));
    ASSERT_TRUE(invited.succeeded());
    EXPECT_EQ(*invited.value, std::nullopt) << "the addition went through";
    passAll(2s);
    EXPECT_EQ(alice.session()->roster.revision(), 1) << "alice verified bob's addition";
    carol.poll();
    ASSERT_EQ(carol.phase(), CallPhase::incoming) << "the addition opens for the newcomer";
    settle(carol.controller()->accept());
    passAll(6s);
    for (auto *side : {&alice, &bob, &carol}) {
        SCOPED_TRACE(side->account.nickname);
        EXPECT_EQ(side->phase(), CallPhase::active);
        EXPECT_EQ(side->message(), std::nullopt);
        EXPECT_EQ(connectedOf(*side).size(), 2u);
        for (const auto &named : servers[side]->named)
            EXPECT_EQ(named, upper);
        for (const auto &named : side->sfu->groups)
            EXPECT_EQ(named, upper);
        EXPECT_FALSE(side->sfu->groups.empty());
    }
}

// Rung while locked under the server's upper-case id: the PIN opens it, and the banner's decline
// names it as the server wrote it.
TEST_F(
    GroupCallEpochsTest, AnInvitationRungWhileLockedUnderAnUpperCaseIdOpensAndIsDeclinedAsWritten)
{
    const auto server = std::make_shared<UpperCaseServer>(standIn(bob));
    bob.c.overrideWithValue<GroupCallsGateway>(groupCallsGatewayProvider, server);
    bob.lock();
    settle(alice.controller()->start(ids({&bob, &carol}), false));
    const auto groupId = alice.session()->roster.groupId();
    const auto upper = QString::fromStdString(groupId).toUpper().toStdString();
    bob.poll();
    ASSERT_EQ(bob.ringing(), groupId) << "shown in lower case";

    bob.unlock();
    EXPECT_TRUE(spinUntil([&] { return bob.phase() == CallPhase::incoming; }))
        << "the PIN opens it";
    EXPECT_EQ(bob.tones->heard, std::vector<std::string> {"loop incoming"});

    bob.lock();
    ASSERT_FALSE(bob.session());
    ASSERT_EQ(bob.ringing(), groupId);
    settle(bob.controller()->leave());
    EXPECT_EQ(server->named, std::vector<std::string> {upper}) << "one decline, as written";
    EXPECT_EQ(statusOf(alice, groupId, bob.account.id), "left");
}

// A device set the server cannot mean ends the call, and only such roster faults reach the
// anonymous diagnostics: as a code and the group call stage.
TEST_F(GroupCallEpochsTest, AnImpossibleDeviceSetEndsTheCallAndIsReportedByItsCode)
{
    settle(alice.controller()->start(ids({&bob}), false));
    const auto groupId = alice.session()->roster.groupId();
    const auto real = settle(alice.c.read(groupCallsGatewayProvider)->state(groupId));
    ASSERT_TRUE(real.succeeded());
    QJsonArray members;
    for (const auto &m : real.value->members) {
        QJsonObject member {{"accountId", QString::fromStdString(m.accountId)},
            {"status", QString::fromStdString(m.status)}};
        if (m.deviceId)
            member["deviceId"] = QString::fromStdString(*m.deviceId);
        if (m.mediaNonce)
            member["mediaNonce"] = QString::fromStdString(*m.mediaNonce);
        members.append(member);
    }
    server().script(QJsonObject {{"method", "GET"},
        {"path", QString::fromStdString("/api/v1/calls/groups/" + groupId)},
        {"body",
            QJsonObject {{"ok", true},
                {"call",
                    QJsonObject {{"groupId", QString::fromStdString(groupId)},
                        {"hostId", QString::fromStdString(alice.account.id)},
                        {"invitation", QJsonValue()}, {"members", members},
                        {"links", QJsonArray {}}, {"revision", 0}, {"updates", QJsonArray {}},
                        {"mediaEpoch", -1}}}}}});
    alice.pass(2s);
    EXPECT_EQ(alice.phase(), CallPhase::ended);
    EXPECT_EQ(alice.message(), "Неверный состав устройств звонка.");
    ASSERT_TRUE(spinUntil([&] { return !alice.reports.empty(); }));
    const auto report = alice.reports.front().dump();
    EXPECT_NE(report.find("SFU_INVALID_EPOCH"), std::string::npos) << report;
    EXPECT_NE(report.find("group_call"), std::string::npos) << report;
    EXPECT_EQ(report.find("Неверный"), std::string::npos) << "no text leaves the device";

    // Other failures report nothing.
    EXPECT_TRUE(bob.reports.empty());
}

} // namespace
} // namespace calls::test
