// A one-to-one call that moves onto the media unit, with a stand-in unit running beside the
// server: the two profiles meet, Alice calls and Bob answers over the test's relay; both devices
// support the unit, so the connected call moves there at once, its relay media closes and its
// screen offers to invite a third participant. Each then turns the camera on and draws the other's
// picture, which now comes sealed through the unit and is opened and decoded on the other side. The
// unit's own counters, read while both pictures run, show audio and video from each side forwarded
// to the other and none of its video readable to the unit. Alice hangs up and both calls end as
// a one-to-one call hung up ends, with no group call's screen on either side.

#include "program_fixture.h"
#include "program_hands.h"
#include "sfu_unit.h"
#include "turn_relay.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <cstdio>
#include <map>

namespace program_test {
namespace {

const QString kUnit = QStringLiteral("unit");

bool movesOntoTheUnit()
{
    if (!until(
            [] {
                return !logged(QStringLiteral("app.calls"))
                            .filter(QStringLiteral("the call moved onto the media unit"))
                            .isEmpty();
            },
            "the move onto the media unit", 30))
        return false;
    // The relay media goes once the group media carries the call.
    if (!until(
            [] {
                return !logged(QStringLiteral("app.calls.media"))
                            .filter(QStringLiteral("the media closes after"))
                            .isEmpty();
            },
            "the relay media closed", 15))
        return false;
    // From now on the call may grow into a group call. The controls fade while the pointer
    // rests, so it moves on every look, as a user's would to find the button.
    int moves = 0;
    return until(
        [&moves] {
            if (QQuickItem *screen = find("callScreen")) {
                const QPointF point = screen->mapToScene(
                    QPointF(screen->width() / 2 + (++moves % 2) * 10, screen->height() / 3));
                QTest::mouseMove(screen->window(), point.toPoint());
            }
            QQuickItem *invite = find("callInviteButton");
            return invite && invite->isVisible();
        },
        "the invite button", 15);
}

// Own camera on; the peer's picture arrives through the unit.
bool seesThePeerOverTheUnit(const Road &road, const QString &who)
{
    if (!callReaches(QStringLiteral("active")) || !pressControl("callCameraButton", "callScreen"))
        return false;
    if (!until([] { return callTileDraws("callOwnPreview"); }, "the own preview", 15))
        return false;
    road.mark(QStringLiteral("move-camera"));
    if (!road.await(QStringLiteral("move-camera")))
        return false;
    if (!until([] { return callTileDraws("callRemoteTile"); }, "the peer's picture", 30))
        return false;
    shots(who + QStringLiteral("_41_moved_call_video"));
    road.mark(QStringLiteral("move-video"));
    // The test reads the unit's counters while both pictures run.
    return Road(who, kUnit).await(QStringLiteral("stats-taken"), 30);
}

// Either side's call ends as a one-to-one call hung up ends, on its own screen: no group call's
// screen comes up, then or at a later look at the room.
bool callEnds()
{
    bool groupShown = false;
    const auto look = [&groupShown] { groupShown = groupShown || find("groupCallView"); };
    if (!until(
            [&] {
                look();
                return !logged(QStringLiteral("app.calls"))
                            .filter(QStringLiteral("a call ended: hangup"))
                            .isEmpty();
            },
            "the call's end as a hang-up", 20))
        return false;
    if (!until(
            [&] {
                look();
                return !find("callScreen");
            },
            "the call screen gone", 10))
        return false;
    const bool groupCame = QTest::qWaitFor(
        [&] {
            look();
            return groupShown;
        },
        4000);
    if (groupCame)
        std::fprintf(stderr, "a group call's screen came up at the end of the moved call\n");
    return !groupCame;
}

bool aliceMoves(const Road &road)
{
    if (!seen("contactsScreen", 30) || !opensChat(QStringLiteral("Боб")))
        return false;
    if (!road.await(QStringLiteral("move-ready")))
        return false;
    if (!until([] { return find("chatCall") && find("chatCall")->isEnabled(); },
            "the call button on", 20))
        return false;
    click("chatCall");
    if (!callReaches(QStringLiteral("active"), 45) || !movesOntoTheUnit())
        return false;
    shots(QStringLiteral("alice_40_moved_call"));
    if (!seesThePeerOverTheUnit(road, QStringLiteral("alice")))
        return false;
    if (!pressControl("callHangUpButton", "callScreen"))
        return false;
    road.mark(QStringLiteral("move-hung-up"));
    return callEnds();
}

bool bobMoves(const Road &road)
{
    programWindow()->resize(480, 800);
    if (!seen("contactsScreen", 30))
        return false;
    road.mark(QStringLiteral("move-ready"));
    if (!callReaches(QStringLiteral("incoming"), 45))
        return false;
    click("callAnswerButton");
    if (!callReaches(QStringLiteral("active")) || !movesOntoTheUnit())
        return false;
    shots(QStringLiteral("bob_40_moved_call"));
    if (!seesThePeerOverTheUnit(road, QStringLiteral("bob")))
        return false;
    return road.await(QStringLiteral("move-hung-up"), 60) && callEnds();
}

} // namespace

bool isMovePhase(const QString &phase)
{
    return phase == QLatin1String("alice-move") || phase == QLatin1String("bob-move");
}

bool driveMove(const QString &phase)
{
    const bool alice = phase == QLatin1String("alice-move");
    const Road road(alice ? QStringLiteral("alice") : QStringLiteral("bob"),
        alice ? QStringLiteral("bob") : QStringLiteral("alice"));
    const bool ok = alice ? aliceMoves(road) : bobMoves(road);
    if (!ok) {
        shot(road.who() + QStringLiteral("_move_failed_here"), QStringLiteral("pair"));
        road.failed();
    }
    return ok;
}

} // namespace program_test

namespace {

using program_test::Program;

// One participant's session as the unit counted it.
struct UnitSession
{
    QJsonObject audio;
    QJsonObject video;
    std::map<QString, qint64> forwarded; // track id -> packets sent on to this participant
};

std::map<QString, UnitSession> unitSessions(const QJsonObject &stats)
{
    std::map<QString, UnitSession> out;
    for (const auto &value : stats.value("sessions").toArray()) {
        const auto session = value.toObject();
        auto &seen = out[session.value("identity").toString()];
        for (const auto &track : session.value("tracks").toArray()) {
            const auto object = track.toObject();
            (object.value("kind").toString() == QLatin1String("audio") ? seen.audio : seen.video)
                = object;
        }
        for (const auto &subscription : session.value("subscriptions").toArray()) {
            const auto object = subscription.toObject();
            seen.forwarded[object.value("trackId").toString()]
                += object.value("forwarded").toInteger();
        }
    }
    return out;
}

} // namespace

TEST_F(Program, AOneToOneCallMovesOntoTheMediaUnitAndCarriesBothCamerasThere)
{
    if (!SfuUnit::available())
        GTEST_SKIP() << "the stand-in media unit was not built";
    // Profiles of their own: the keyring outlives each test.
    const QStringList alice {"--profile", "move-alice"};
    const QStringList bob {"--profile", "move-bob"};
    const auto [met, bobMet] = runPair("alice-meet", "bob-meet", alice, bob);
    ASSERT_EQ(met, 0);
    ASSERT_EQ(bobMet, 0);

    TurnRelay::shared().announceTo(server());
    SfuUnit unit(server());
    QJsonObject stats;
    const QDir road(m_road.path());
    const auto [aliceCode, bobCode] = runPair("alice-move", "bob-move", alice, bob, [&] {
        const auto marked
            = [&](const char *file) { return road.exists(QString::fromLatin1(file)); };
        const bool both = QTest::qWaitFor(
            [&] {
                return (marked("alice.move-video") && marked("bob.move-video"))
                    || marked("alice.failed") || marked("bob.failed");
            },
            120 * 1000);
        if (both && !marked("alice.failed") && !marked("bob.failed")) {
            // A moment of both pictures running, so every count has moved on.
            QTest::qWait(2000);
            stats = unit.stats();
        }
        QFile(road.filePath(QStringLiteral("unit.stats-taken"))).open(QIODevice::WriteOnly);
    });
    EXPECT_EQ(aliceCode, 0);
    EXPECT_EQ(bobCode, 0);
    ASSERT_TRUE(aliceCode == 0 && bobCode == 0);

    EXPECT_EQ(server().log("POST", "/api/v1/calls").size(), 1);
    EXPECT_EQ(server().log("POST", "/api/v1/calls/sfu/personal/{callId}").size(), 2)
        << "each side moved once";
    EXPECT_GE(server().log("POST", "/api/v1/calls/sfu/{groupId}/ready").size(), 2);

    const auto sessions = unitSessions(stats);
    ASSERT_EQ(sessions.size(), 2u) << QJsonDocument(stats).toJson().toStdString();
    for (const auto &[identity, session] : sessions) {
        SCOPED_TRACE(identity.toStdString());
        // Seconds of sound at 50 Opus frames a second, and of a camera at 15 pictures.
        EXPECT_GT(session.audio.value("packets").toInteger(), 100);
        EXPECT_GT(session.video.value("packets").toInteger(), 10);
        // Sealed frames never reach its decoder, so it never shows the camera's picture.
        EXPECT_EQ(session.video.value("pictures").toInteger(), 0)
            << "sealed pictures are not the unit's to read";
        // The other side subscribed to both of this side's tracks and got them.
        for (const auto &[other, peer] : sessions) {
            if (other == identity)
                continue;
            const auto audio = session.audio.value("trackId").toString();
            const auto video = session.video.value("trackId").toString();
            EXPECT_GT(peer.forwarded.count(audio) ? peer.forwarded.at(audio) : 0, 100);
            EXPECT_GT(peer.forwarded.count(video) ? peer.forwarded.at(video) : 0, 10);
        }
    }
}
