// A one-to-one call whose callee's program is killed mid-call and started again a moment later:
// nobody tells the server, and Alice's media stays up (the relay pair, or her own session on the
// media unit when the call moved there), yet her call ends as a lost connection within the
// reconnection grace and tells the server so; Bob's new program neither rings nor takes the call
// up again, though the server still holds it as running until Alice's end reaches it. The same
// road runs on relay media and, with a media unit beside the server, on the unit, which here
// keeps Bob in its room all along.

#include "program_fixture.h"
#include "program_hands.h"
#include "sfu_unit.h"
#include "turn_relay.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <cstdio>

namespace program_test {
namespace {

// The test process marks what it did to Bob's program under this name.
const QString kHost = QStringLiteral("host");

// Phases of the road on the media unit end so.
const QString kOnUnit = QStringLiteral("-unit");

bool hasLogged(const QString &category, const QString &line)
{
    return !logged(category).filter(line).isEmpty();
}

bool decodesThePeer()
{
    return until(
        [] {
            return hasLogged(
                QStringLiteral("app.calls.media"), QStringLiteral("the peer's audio decodes"));
        },
        "the peer's audio decoding", 15);
}

// On the unit road the answered call moves there and the peer's sound comes through it.
bool movesWhenOnUnit(bool onUnit)
{
    if (!onUnit)
        return true;
    return until(
               [] {
                   return hasLogged(QStringLiteral("app.calls"),
                       QStringLiteral("the call moved onto the media unit"));
               },
               "the move onto the media unit", 30)
        && until(
            [] {
                return hasLogged(
                    QStringLiteral("app.calls.media"), QStringLiteral("the media closes after"));
            },
            "the relay media closed", 15)
        && until(
            [] {
                const QStringList lines = logged(QStringLiteral("app.calls.media"))
                                              .filter(QStringLiteral("the group media decodes"));
                return !lines.filter(QStringLiteral("'s audio")).isEmpty();
            },
            "the peer's audio through the unit", 15);
}

bool aliceLosesBob(const Road &road, bool onUnit)
{
    if (!seen("contactsScreen", 30) || !opensChat(QStringLiteral("Боб")))
        return false;
    if (!road.await(QStringLiteral("restart-ready")))
        return false;
    if (!until([] { return find("chatCall") && find("chatCall")->isEnabled(); },
            "the call button on", 20))
        return false;
    click("chatCall");
    if (!callReaches(QStringLiteral("active"), 45) || !decodesThePeer() || !movesWhenOnUnit(onUnit))
        return false;
    road.mark(QStringLiteral("restart-active"));
    const Road host(road.who(), kHost);
    if (!host.await(QStringLiteral("bob-stopped"), 60))
        return false;
    const qint64 stoppedAt = host.markedAt(QStringLiteral("bob-stopped"));

    // Without the restart the loss shows within its grace after the media noticed it; the
    // restart must change nothing about that.
    QString endedText;
    const bool ended = until(
        [&] {
            if (callPhase() == QLatin1String("ended"))
                endedText = callScreenModel()->property("statusText").toString();
            return !logged(QStringLiteral("app.calls"))
                        .filter(QStringLiteral("a call ended"))
                        .isEmpty();
        },
        "the lost call's end", 30);
    const qint64 took = QDateTime::currentMSecsSinceEpoch() - stoppedAt;
    if (!ended) {
        std::fprintf(stderr, "the call still runs %lld ms after Bob's program stopped: %s\n",
            static_cast<long long>(took), qPrintable(callPhase()));
        return false;
    }
    std::fprintf(stderr, "the call ended %lld ms after Bob's program stopped\n",
        static_cast<long long>(took));
    const QStringList ends
        = logged(QStringLiteral("app.calls")).filter(QStringLiteral("a call ended"));
    if (!ends.front().contains(QStringLiteral("a call ended: failed"))) {
        std::fprintf(stderr, "not ended as lost: %s\n", qPrintable(ends.front()));
        return false;
    }
    if (!until([&] { return !endedText.isEmpty() || !find("callScreen"); }, "the ended screen", 5)
        || endedText != QStringLiteral("Соединение потеряно")) {
        std::fprintf(stderr, "the ended screen said \"%s\"\n", qPrintable(endedText));
        return false;
    }
    road.mark(QStringLiteral("restart-ended"));
    return until([] { return !find("callScreen"); }, "the call screen gone", 10);
}

bool bobAnswersAndIsStopped(const Road &road, bool onUnit)
{
    programWindow()->resize(480, 800);
    if (!seen("contactsScreen", 30))
        return false;
    road.mark(QStringLiteral("restart-ready"));
    if (!callReaches(QStringLiteral("incoming"), 45))
        return false;
    click("callAnswerButton");
    if (!callReaches(QStringLiteral("active")) || !decodesThePeer() || !movesWhenOnUnit(onUnit))
        return false;
    road.mark(QStringLiteral("restart-active"));
    // The test stops this program here; a run that is still there has not been stopped.
    road.await(QStringLiteral("restart-ended"), 90);
    std::fprintf(stderr, "Bob's program was not stopped\n");
    return false;
}

// Bob's program after the restart: home, with no call shown or taken up while Alice's runs on
// the server (nor a group call's screen for the room the call moved into), and none after it
// ended.
bool bobIsBackWithoutTheCall(const Road &road)
{
    programWindow()->resize(480, 800);
    bool callShown = false;
    const auto look
        = [&callShown] { callShown = callShown || find("callScreen") || find("groupCallView"); };
    if (!until(
            [&] {
                look();
                return settled("contactsScreen");
            },
            "the home after the restart", 30))
        return false;
    road.mark(QStringLiteral("restart-back"));
    road.await(QStringLiteral("restart-ended"), 60);
    // A moment more: a check after the end would take the call up now if it were going to.
    (void)QTest::qWaitFor(
        [&] {
            look();
            return callShown;
        },
        3000);
    const QStringList taken
        = logged(QStringLiteral("app.calls")).filter(QStringLiteral("a call ended"));
    if (callShown || !taken.isEmpty()) {
        std::fprintf(stderr, "the restarted program showed or took up a call%s\n",
            taken.isEmpty() ? "" : qPrintable(QStringLiteral(": ") + taken.join(' ')));
        return false;
    }
    return QFile::exists(QDir(qEnvironmentVariable("VESK_ROAD_DIR"))
                             .filePath(QStringLiteral("alice.restart-ended")));
}

} // namespace

bool isRestartPhase(const QString &phase)
{
    return phase.startsWith(QLatin1String("restart-"));
}

bool driveRestart(const QString &phase)
{
    const bool onUnit = phase.endsWith(kOnUnit);
    const QString step = onUnit ? phase.chopped(kOnUnit.size()) : phase;
    const bool alice = step == QLatin1String("restart-alice");
    const Road road(alice ? QStringLiteral("alice") : QStringLiteral("bob"),
        alice ? QStringLiteral("bob") : QStringLiteral("alice"));
    bool ok = false;
    if (alice)
        ok = aliceLosesBob(road, onUnit);
    else if (step == QLatin1String("restart-bob"))
        ok = bobAnswersAndIsStopped(road, onUnit);
    else if (step == QLatin1String("restart-bob-back"))
        ok = bobIsBackWithoutTheCall(road);
    if (!ok) {
        shot(road.who() + QStringLiteral("_restart_failed_here"), QStringLiteral("pair"));
        road.failed();
    }
    return ok;
}

} // namespace program_test

using program_test::Program;

namespace {

class ProgramRestart : public Program
{
protected:
    // The whole road, with the media unit running beside the server when onUnit.
    void peerRestartsMidCall(bool onUnit)
    {
        const QString road = onUnit ? QStringLiteral("-unit") : QString();
        // Profiles of their own: the keyring outlives each test.
        const QStringList alice {"--profile", "restart-alice" + road};
        const QStringList bob {"--profile", "restart-bob" + road};
        const auto [met, bobMet] = runPair("alice-meet", "bob-meet", alice, bob);
        ASSERT_EQ(met, 0);
        ASSERT_EQ(bobMet, 0);
        TurnRelay::shared().announceTo(server());
        std::unique_ptr<SfuUnit> unit;
        if (onUnit) {
            unit = std::make_unique<SfuUnit>(server());
            // The unit keeps Bob's dropped session past the whole road, so it never reports him
            // gone to the server: only Alice's own program can tell the call is lost.
            unit->control({{"op", "timing"}, {"resumeGraceMs", 120000}});
        }

        const QDir marks(m_road.path());
        const auto marked
            = [&](const char *file) { return marks.exists(QString::fromLatin1(file)); };
        QProcess aliceRun;
        QProcess bobRun;
        start(aliceRun, "restart-alice" + road, alice);
        start(bobRun, "restart-bob" + road, bob);
        const bool active = QTest::qWaitFor(
            [&] {
                return (marked("alice.restart-active") && marked("bob.restart-active"))
                    || marked("alice.failed") || marked("bob.failed");
            },
            150 * 1000);
        const bool bothActive = active && !marked("alice.failed") && !marked("bob.failed");
        // As a user's "kill": no chance to say goodbye to the server.
        bobRun.terminate();
        if (!bobRun.waitForFinished(10000)) {
            bobRun.kill();
            bobRun.waitForFinished(5000);
        }
        QFile(marks.filePath(QStringLiteral("host.bob-stopped"))).open(QIODevice::WriteOnly);
        if (!bothActive) {
            finish(aliceRun);
            FAIL() << "the call never ran on both sides";
        }
        EXPECT_NE(bobRun.exitStatus(), QProcess::NormalExit) << "stopped by the signal";
        // Started again within seconds, while the call still runs on the server.
        QTest::qWait(2000);
        QProcess bobAgain;
        start(bobAgain, "restart-bob-back" + road, bob);
        EXPECT_EQ(finish(aliceRun), 0);
        EXPECT_EQ(finish(bobAgain), 0);

        EXPECT_EQ(server().log("POST", "/api/v1/calls").size(), 1);
        EXPECT_EQ(server().log("POST", "/api/v1/calls/{callId}/accept").size(), 1)
            << "the restarted program did not answer the call again";
        EXPECT_FALSE(server().log("POST", "/api/v1/calls/{callId}/end").isEmpty())
            << "Alice's side told the server the call was lost";
        if (onUnit) {
            EXPECT_EQ(server().log("POST", "/api/v1/calls/sfu/personal/{callId}").size(), 2)
                << "each side moved once, and the restarted program not again";
        }
    }
};

TEST_F(ProgramRestart, ACallWhosePeerRestartsEndsAsLostAndTheRestartedPeerDoesNotTakeItUp)
{
    peerRestartsMidCall(false);
}

TEST_F(ProgramRestart, ACallMovedOntoTheMediaUnitEndsAsLostWhenItsPeerRestarts)
{
    if (!SfuUnit::available())
        GTEST_SKIP() << "the stand-in media unit was not built";
    peerRestartsMidCall(true);
}

} // namespace
