#include "group_call_fixture.h"

#include <gtest/gtest.h>

namespace calls::test {
namespace {

using namespace std::chrono_literals;

// Empty when the side has no session, so a comparison fails instead of crashing.
std::string groupOf(GroupSide &side)
{
    const auto session = side.session();
    return session ? session->roster.groupId() : std::string();
}

class GroupCallControllerTest : public GroupCallTest
{
protected:
    // Alice calls the given sides; each of them has polled and holds the
    // invitation.
    std::string invite(std::initializer_list<GroupSide *> invited, bool video = false)
    {
        // Expects the invited sides to be unlocked and free. A locked side rings but opens no
        // session, so tests with one start the call by hand.
        settle(alice.controller()->start(ids(invited), video));
        EXPECT_EQ(alice.phase(), CallPhase::ringing);
        for (auto *side : invited) {
            side->poll();
            EXPECT_EQ(side->phase(), CallPhase::incoming);
        }
        return groupOf(alice);
    }
    // Counts the leave requests for the group from all sides together, so a test that expects 1
    // has to look before another side leaves.
    int leftBy(const std::string &groupId)
    {
        return server()
            .log("POST", QString::fromStdString("/api/v1/calls/groups/" + groupId + "/leave"))
            .size();
    }
    // Counts the polls of all sides so far, so tests compare a reading from before with one from
    // after.
    int incomingRequests() { return server().log("GET", "/api/v1/calls/groups/incoming").size(); }
};

TEST_F(GroupCallControllerTest, StartsWithOneToThreeContactsAndRefusesOtherSizesBeforeAnyChange)
{
    // The list holds the others, not the caller: three contacts make a call of four, the largest
    // accepted. The literal id in the last row is there to bring the list to four.
    const struct
    {
        const char *why;
        std::vector<std::string> peers;
        bool accepted;
    } cases[] = {
        {"nobody", {}, false},
        {"one contact", ids({&bob}), true},
        {"two contacts", ids({&bob, &carol}), true},
        {"three contacts", ids({&bob, &carol, &dave}), true},
        {"four others",
            {ids({&bob, &carol, &dave})[0], ids({&bob, &carol, &dave})[1],
                ids({&bob, &carol, &dave})[2], "4f1c3a2b-5d6e-4f70-8a91-b2c3d4e5f607"},
            false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        const auto started = settle(alice.controller()->start(c.peers, true));
        // A wrong size is reported by an exception and leaves no session, whereas a start that
        // finds no media unit leaves an ended session with a message.
        if (!c.accepted) {
            ASSERT_TRUE(started.failedWith<CallFailure>());
            EXPECT_EQ(started.failure<CallFailure>()->message(),
                "Некорректный состав группового звонка.");
            EXPECT_FALSE(alice.session());
            continue;
        }
        ASSERT_TRUE(started.succeeded());
        ASSERT_EQ(alice.phase(), CallPhase::ringing);
        const auto groupId = groupOf(alice);
        EXPECT_TRUE(core::Uuid::parse(groupId));
        EXPECT_TRUE(alice.session()->camera);
        // The members include the caller, so two contacts give 3.
        EXPECT_EQ(alice.session()->members.size(), c.peers.size() + 1);
        EXPECT_EQ(alice.session()->roster.participants().size(), c.peers.size() + 1);
        for (const auto &peer : c.peers)
            EXPECT_EQ(statusOf(alice, groupId, peer), "invited");
        // The lists of questions and media grow with each accepted start in this loop, so back()
        // is the entry of the current row.
        EXPECT_EQ(alice.sfu->asked.back(), c.peers) << "the unit is asked about these peers";
        EXPECT_EQ(alice.media.back()->room, "vesk-" + groupId);
        EXPECT_TRUE(alice.media.back()->video);
        EXPECT_TRUE(alice.c.read(pin::pinCallActivityProvider)->active())
            << "the idle lock waits while the group call runs";
        // The names may arrive after start has returned, so they are waited for. The user's own
        // entry reads "Вы" instead of the account's name.
        EXPECT_TRUE(spinUntil([&] { return alice.session()->names.size() == c.peers.size() + 1; }));
        EXPECT_EQ(alice.session()->names.at(alice.account.id), "Вы");
        EXPECT_EQ(alice.session()->names.at(bob.account.id), "bob");

        // Ends this row's call; otherwise the next start would meet a session still in progress.
        settle(alice.controller()->leave());
        EXPECT_FALSE(alice.session());
        EXPECT_FALSE(alice.c.read(pin::pinCallActivityProvider)->active());
        EXPECT_TRUE(alice.media.back()->closed);
    }
}

TEST_F(GroupCallControllerTest, StartingWithoutTheMediaUnitSaysSoAndCreatesNothing)
{
    alice.sfu->available.reset(); // the stand-in server's own answer: no unit
    settle(alice.controller()->start(ids({&bob, &carol}), false));
    EXPECT_EQ(alice.phase(), CallPhase::ended);
    EXPECT_EQ(alice.message(), "SFU пока недоступен. Личные звонки продолжают работать.");
    // The unit is asked before the group is created, so no call is left behind on the server.
    EXPECT_TRUE(server().log("POST", "/api/v1/calls/groups").isEmpty());

    // The ended session stays until it is closed, and meanwhile no invitation is
    // fetched.
    settle(carol.controller()->start(ids({&alice, &dave}), false));
    // Carol's call is already waiting for Alice, so an unchanged count shows that the poll was
    // held back, not that there was nothing to fetch.
    const auto before = incomingRequests();
    alice.poll();
    EXPECT_EQ(incomingRequests(), before);
    // leave() also closes a session that has already ended; after that the same poll finds Carol's
    // invitation.
    settle(alice.controller()->leave());
    alice.poll();
    EXPECT_EQ(alice.phase(), CallPhase::incoming);
}

TEST_F(GroupCallControllerTest, AnInvitationRingsFortyFiveSecondsAndStaysOpenAfterwards)
{
    const auto groupId = invite({&bob, &carol});
    EXPECT_EQ(bob.session()->roster.participants(), alice.session()->roster.participants());
    EXPECT_EQ(bob.session()->roster.hostId(), alice.account.id);
    EXPECT_EQ(bob.ringing(), groupId);
    EXPECT_EQ(bob.tones->heard, std::vector<std::string> {"loop incoming"});
    EXPECT_TRUE(spinUntil([&] { return bob.session()->names.size() == 3; }));
    EXPECT_EQ(bob.session()->names.at(bob.account.id), "Вы");
    EXPECT_EQ(bob.session()->names.at(carol.account.id), "carol");

    // 44 s is inside the limit of 45 s, and 44 + 2 = 46 s is past it, so the two steps hold the
    // limit from both sides.
    bob.pass(44s);
    EXPECT_EQ(bob.ringing(), groupId);
    bob.pass(2s);
    EXPECT_FALSE(bob.ringing());
    EXPECT_EQ(bob.tones->heard, (std::vector<std::string> {"loop incoming", "stop"}));
    // The end of the ringing stops the tone and takes the alert away, but does not touch the
    // invitation.
    EXPECT_EQ(bob.dismissed, std::vector<std::string> {groupId});
    EXPECT_EQ(bob.phase(), CallPhase::incoming) << "the invitation stays until declined or ended";
}

TEST_F(GroupCallControllerTest, DecliningLeavesOnTheServerAndTheLastDeclineEndsTheCall)
{
    const auto groupId = invite({&bob, &carol});
    // On an invitation not yet answered leave() means declining: the session is gone at once and
    // the server marks the account as left.
    settle(bob.controller()->leave());
    EXPECT_FALSE(bob.session());
    EXPECT_FALSE(bob.ringing());
    EXPECT_EQ(statusOf(alice, groupId, bob.account.id), "left");

    settle(carol.controller()->leave());
    // Nobody is left to talk to: alice's next poll learns that the call is over.
    alice.pass(2s);
    EXPECT_EQ(alice.phase(), CallPhase::ended);
    EXPECT_EQ(alice.message(), "Групповой звонок завершён.");
    EXPECT_FALSE(alice.session()->failed) << "an ordinary end";
    EXPECT_TRUE(alice.media.back()->closed);
}

TEST_F(GroupCallControllerTest, AnInvitationWhoseCallEndedBeforeTheAnswerLeavesNothingShown)
{
    const auto groupId = invite({&bob, &carol});
    // The host goes before anyone has answered, so the invitees' sessions are removed rather than
    // shown as ended.
    settle(alice.controller()->leave());
    for (auto *side : {&bob, &carol}) {
        side->pass(2s);
        EXPECT_FALSE(side->session()) << "no ended screen for a call never answered";
        EXPECT_FALSE(side->ringing());
        EXPECT_EQ(side->tones->heard, (std::vector<std::string> {"loop incoming", "stop"}));
    }
    // The next invitation rings as usual.
    invite({&bob});
    EXPECT_EQ(bob.phase(), CallPhase::incoming);
}

TEST_F(GroupCallControllerTest, AnInvitationWhileLockedRingsOnceAndLeaveDeclinesIt)
{
    bob.lock();
    // invite() cannot be used here, as it expects the invitee to reach the incoming phase, which a
    // locked Bob does not.
    const auto groupId = [&] {
        settle(alice.controller()->start(ids({&bob, &carol}), false));
        return groupOf(alice);
    }();
    bob.poll();
    EXPECT_FALSE(bob.session()) << "nothing is opened while locked";
    EXPECT_EQ(bob.ringing(), groupId);
    EXPECT_EQ(bob.tones->heard, std::vector<std::string> {"loop incoming"});

    // Unlocking opens it at once, without ringing a second time.
    bob.unlock();
    // No poll() is called here: unlocking itself starts the opening, which finishes later and is
    // waited for.
    EXPECT_TRUE(spinUntil([&] { return bob.phase() == CallPhase::incoming; }));
    EXPECT_EQ(bob.tones->heard, std::vector<std::string> {"loop incoming"});

    // Locking again drops the opened invitation silently; the alert goes on.
    bob.lock();
    EXPECT_FALSE(bob.session());
    EXPECT_EQ(bob.ringing(), groupId);
    // Locking is no answer: for the server Bob is still invited.
    EXPECT_EQ(statusOf(alice, groupId, bob.account.id), "invited");

    // Bob has no session at this point, so leave() has to work from the ringing alert.
    settle(bob.controller()->leave());
    EXPECT_FALSE(bob.ringing());
    EXPECT_EQ(statusOf(alice, groupId, bob.account.id), "left") << "declined from the alert";
}

TEST_F(GroupCallControllerTest, RidesOutANetworkLossFor45SecondsButEndsAtOnceOnARefusal)
{
    // kept is how long the call survives the failing answers. A 503 is treated like a lost
    // connection and ridden out, while 403 and 429 end the call with a text of their own.
    const struct
    {
        const char *why;
        int status;
        std::chrono::seconds kept;
        std::string message;
    } cases[] = {
        {"the server is unreachable", 503, 44s, "Нет связи с сервером."},
        {"the server refuses", 403, 0s, "Сервер запретил это действие со звонком."},
        {"the server asks to slow down", 429, 0s, "Слишком много запросов. Подождите минуту."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        const auto groupId = invite({&bob});
        // Scripted after the invitation has opened, and for this group's state alone, so the leave
        // request is not affected. The number of failing answers covers the polls within kept and
        // one more: for 0 s that is 0 + 1 = 1.
        server().script(QJsonObject {{"method", "GET"},
            {"path", QString::fromStdString("/api/v1/calls/groups/" + groupId)},
            {"status", c.status}, {"body", QJsonObject {{"ok", false}}},
            {"times", int(c.kept / SfuGroupCallController::kPollEvery) + 1}});
        if (c.kept.count() > 0) {
            bob.pass(c.kept);
            EXPECT_EQ(bob.phase(), CallPhase::incoming) << "still within the tolerance";
        }
        // For the 503 this makes 44 + 2 = 46 s, past the 45 s of tolerance; for the other rows it
        // is the first poll after the invitation.
        bob.pass(2s);
        EXPECT_EQ(bob.phase(), CallPhase::ended);
        EXPECT_EQ(bob.message(), c.message);
        EXPECT_TRUE(bob.session()->failed);
        // The leave request may still be on its way when the session has ended, so it is waited
        // for. Alice leaves afterwards, as her own request would raise the count.
        EXPECT_TRUE(spinUntil([&] { return leftBy(groupId) == 1; })) << "left on the server";

        settle(bob.controller()->leave());
        settle(alice.controller()->leave());
    }
}

TEST_F(GroupCallControllerTest, APollWhileAnotherRunsReturnsAtOnce)
{
    settle(alice.controller()->start(ids({&bob}), false));
    const auto before = incomingRequests();
    // A QCoro task starts running at once, so the first poll is already under way when the second
    // begins.
    auto first = bob.controller()->check();
    auto second = settle(bob.controller()->check());
    EXPECT_TRUE(second.succeeded());
    // The second poll has returned without sending anything; the first is finished here, so that
    // the count shows one request for the two.
    settle(std::move(first));
    EXPECT_EQ(incomingRequests(), before + 1);
    EXPECT_EQ(bob.phase(), CallPhase::incoming);
}

// The server relays the roster; it cannot change it. Each forged state ends the invitation with
// what was wrong, and the call is left on the server.
TEST_F(GroupCallControllerTest, RefusesRosterStatesThatNoMemberSigned)
{
    // Builds a whole state answer whose members and links look ordinary, so the forgery lies in
    // the host, the revision or the updates.
    const auto forged = [&](const std::string &groupId, const std::string &hostId, int revision,
                            QJsonArray updates) {
        const auto member = [](const std::string &id, const char *status) {
            return QJsonObject {{"accountId", QString::fromStdString(id)}, {"status", status}};
        };
        return QJsonObject {{"ok", true},
            {"call",
                QJsonObject {{"groupId", QString::fromStdString(groupId)},
                    {"hostId", QString::fromStdString(hostId)}, {"invitation", QJsonValue()},
                    {"members",
                        QJsonArray {member(alice.account.id, "invited"),
                            member(bob.account.id, "invited")}},
                    {"links", QJsonArray {}}, {"revision", revision}, {"updates", updates},
                    {"mediaEpoch", 0}}}};
    };
    const auto update = [&](int revision) {
        return QJsonObject {{"updateId", "5b7c6f1e-3c2a-4d5e-9f10-112233445566"},
            {"revision", revision}, {"inviterId", QString::fromStdString(alice.account.id)},
            {"peerId", QString::fromStdString(carol.account.id)}, {"offer", "AAAA"}};
    };
    // The invitation stands at revision 0. Revision 2 without updates has nothing to prove it, and
    // with update 2 alone update 1 is skipped. Revision 1 with update 1 is in the right order, so
    // the check gets as far as the box and fails there.
    const struct
    {
        const char *why;
        std::function<QJsonObject(const std::string &)> answer;
        std::string message;
    } cases[] = {
        {"a revision without its update",
            [&](const std::string &g) { return forged(g, alice.account.id, 2, {}); },
            "Изменение состава звонка не подтверждено."},
        {"an update that skips a revision",
            [&](const std::string &g) { return forged(g, alice.account.id, 2, {update(2)}); },
            "Пропущено подтверждение состава звонка."},
        {"another host", [&](const std::string &g) { return forged(g, carol.account.id, 0, {}); },
            "Состав группового звонка подменён."},
        {"an update whose box is damaged",
            [&](const std::string &g) { return forged(g, alice.account.id, 1, {update(1)}); },
            "Данные звонка повреждены."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        // A new invitation for each row, since the forged answer ends the one before.
        const auto groupId = invite({&bob});
        server().script(QJsonObject {{"method", "GET"},
            {"path", QString::fromStdString("/api/v1/calls/groups/" + groupId)},
            {"body", c.answer(groupId)}});
        bob.pass(2s);
        EXPECT_EQ(bob.phase(), CallPhase::ended);
        EXPECT_EQ(bob.message(), c.message);
        EXPECT_TRUE(spinUntil([&] { return leftBy(groupId) == 1; }));
        settle(bob.controller()->leave());
        settle(alice.controller()->leave());
    }
}

// An invitation that rang while locked and could not be opened since goes on ringing, with its
// notification, when the user starts a call of their own.
TEST_F(GroupCallControllerTest, StartingACallLeavesARingingInvitationAsItIs)
{
    // Bob has no key of alice's yet: her invitation rings but does not open.
    bob.c.overrideWithValue(callIdentityProvider,
        std::make_shared<CallIdentitySource>(
            [this](std::string peerId) -> QCoro::Task<CallIdentity> {
                // Fails for Alice alone, so her invitation cannot be opened while Bob's own call
                // to Carol still gets its keys.
                if (peerId == alice.account.id)
                    throw CallFailure("Нет ключа собеседника.");
                co_return CallIdentity {core::SecretBytes(bob.identity.pair.view()),
                    identityOf(peerId).publicKey, true};
            }));
    bob.lock();
    settle(alice.controller()->start(ids({&bob}), false));
    const auto groupId = groupOf(alice);
    bob.poll();
    ASSERT_EQ(bob.ringing(), groupId);
    // With the lock gone, Alice's key is the one thing that keeps the invitation closed. The
    // failed opening must neither create a session nor end the ringing.
    bob.unlock();
    bob.poll();
    ASSERT_FALSE(bob.session());
    ASSERT_EQ(bob.ringing(), groupId);

    // Bob now has a call of his own beside the alert. The unchanged tone list shows that the
    // ringing was neither stopped nor begun again.
    settle(bob.controller()->start(ids({&carol}), false));
    EXPECT_EQ(bob.phase(), CallPhase::ringing);
    EXPECT_EQ(bob.ringing(), groupId);
    EXPECT_TRUE(bob.dismissed.empty());
    EXPECT_EQ(bob.tones->heard, std::vector<std::string> {"loop incoming"});

    settle(bob.controller()->leave());
    settle(alice.controller()->leave());
}

// A room that no longer names this account: a joined device first misses its own media nonce; a
// device still ringing cannot read such a room at all.
TEST_F(GroupCallControllerTest, ARoomWithoutThisAccountEndsTheCall)
{
    const struct
    {
        const char *why;
        GroupSide *side;
        std::string message;
    } cases[] = {
        {"the host, joined", &alice, "Ключевой сеанс звонка не подтверждён устройством."},
        {"an invitee, ringing", &bob, "Не удалось проверить групповой звонок."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        const auto groupId = invite({&bob, &carol});
        QJsonArray members;
        for (auto *side : {&alice, &bob, &carol}) {
            // Leaves out the side under test alone. The host and the revision stay as they were,
            // so its absence is what ends the call.
            if (side != c.side)
                members.append(QJsonObject {{"accountId", QString::fromStdString(side->account.id)},
                    {"status", "invited"}});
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
                            {"mediaEpoch", 0}}}}}});
        c.side->pass(2s);
        EXPECT_EQ(c.side->phase(), CallPhase::ended);
        EXPECT_EQ(c.side->message(), c.message);
        // The three sides leave whether their session has ended or still runs, so the next round's
        // invite() finds them free.
        for (auto *side : {&alice, &bob, &carol})
            settle(side->controller()->leave());
    }
}

} // namespace
} // namespace calls::test
