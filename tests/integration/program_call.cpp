// The call road of the two profiles, after they met: Alice calls Bob from the chat's title bar
// through the test's relay; his program rings over the home, he answers, and both calls become
// active with the other's sound decoding over a relay pair at each end. Bob turns his camera on
// and Alice's screen draws his picture; she hangs up, both calls end and both programs give
// their relay allocations back. What the screens do not show (sound decoding, the candidate
// pair, the release) each run reads from its program's log, as a user's bug report would.

#include "program_hands.h"

#include <QQuickItem>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QTest>
#include <cstdio>

namespace program_test {

namespace {

const QString kMedia = QStringLiteral("app.calls.media");

bool reaches(const QString &phase, int seconds = 30)
{
    const QByteArray what = "the call " + phase.toUtf8();
    if (until([&] { return callPhase() == phase; }, what.constData(), seconds))
        return true;
    std::fprintf(stderr, "the call is %s\n", qPrintable(callPhase()));
    return false;
}

// The program's media lines so far that hold text.
QStringList mediaLines(const QString &text)
{
    return logged(kMedia).filter(text);
}

bool mediaSays(const QString &text, const char *what, int seconds = 15)
{
    return until([&] { return !mediaLines(text).isEmpty(); }, what, seconds);
}

// The peer's sound decodes here, and the pair the media selected is a relay candidate at both
// ends (relay-only gathering leaves the engine nothing else, which is what this shows).
bool hearsThroughRelay()
{
    if (!mediaSays(QStringLiteral("the peer's audio decodes"), "the peer's audio decoding"))
        return false;
    const QString kPair = QStringLiteral("the media connected through a ");
    if (!mediaSays(kPair, "the selected candidate pair"))
        return false;
    const QString line = mediaLines(kPair).front();
    if (!line.contains(kPair + QStringLiteral("relay/relay "))) {
        std::fprintf(stderr, "not a relay pair: %s\n", qPrintable(line));
        return false;
    }
    return true;
}

// The named tile draws frames of its stream.
bool tileDraws(const char *tile)
{
    QQuickItem *holder = find(tile);
    if (!holder)
        return false;
    for (QQuickItem *view : holder->findChildren<QQuickItem *>(QStringLiteral("callVideoView"))) {
        if (view->property("hasFrame").toBool())
            return true;
    }
    return false;
}

// How many of the peer's frames the media decoded over the call, read from its closing line;
// -1 while it has not closed.
std::pair<long long, long long> decodedFrames()
{
    static const QRegularExpression closing(
        QStringLiteral("the media closes after (\\d+) audio and (\\d+) video frames"));
    const QStringList lines = mediaLines(QStringLiteral("the media closes after"));
    if (lines.isEmpty())
        return {-1, -1};
    const auto match = closing.match(lines.back());
    if (!match.hasMatch())
        return {-1, -1};
    return {match.captured(1).toLongLong(), match.captured(2).toLongLong()};
}

// The call ends on this side, its media closes having decoded the peer's sound all along (and
// its picture when `video`), and the relay allocations are given back before the run ends.
bool endsAndReleases(bool video)
{
    if (!until(
            [] {
                return !logged(QStringLiteral("app.calls"))
                            .filter(QStringLiteral("a call ended"))
                            .isEmpty();
            },
            "the call's end", 20))
        return false;
    if (!mediaSays(QStringLiteral("the media closes after"), "the media closing", 10))
        return false;
    const auto [audio, pictures] = decodedFrames();
    // Seconds of a call at 50 Opus frames a second, and of the peer's camera at 15 pictures.
    if (audio < 100 || (video && pictures < 10)) {
        std::fprintf(
            stderr, "decoded over the call: %lld audio and %lld video frames\n", audio, pictures);
        return false;
    }
    if (!mediaSays(QStringLiteral("the relay allocations were released"),
            "the relay allocations released", 10))
        return false;
    // The ended screen stays a moment, then the screen beneath is back.
    return until([] { return !find("callScreen"); }, "the call screen gone", 10);
}

} // namespace

QObject *callScreenModel()
{
    QQuickItem *screen = find("callScreen");
    return screen ? screen->property("screenModel").value<QObject *>() : nullptr;
}

QString callPhase()
{
    QObject *model = callScreenModel();
    return model ? model->property("phase").toString() : QString();
}

bool callReaches(const QString &phase, int seconds)
{
    return reaches(phase, seconds);
}

bool callTileDraws(const char *tile)
{
    return tileDraws(tile);
}

bool aliceCalls(const Road &road)
{
    if (!seen("contactsScreen", 30) || !opensChat(QStringLiteral("Боб")))
        return false;
    if (!road.await(QStringLiteral("call-ready")))
        return false;
    // The button turns on once the chat can be written to.
    if (!until([] { return find("chatCall") && find("chatCall")->isEnabled(); },
            "the call button on", 20))
        return false;
    click("chatCall");
    // Relay servers, the media and its offer first: the screen says it rings once it went out.
    if (!reaches(QStringLiteral("ringing")))
        return false;
    shots(QStringLiteral("alice_30_call_ringing"));
    road.mark(QStringLiteral("call-ringing"));
    if (!reaches(QStringLiteral("active")) || !hearsThroughRelay())
        return false;
    shots(QStringLiteral("alice_31_call_active"));
    road.mark(QStringLiteral("call-active"));

    if (!road.await(QStringLiteral("call-video")))
        return false;
    if (!until([] { return tileDraws("callRemoteTile"); }, "Bob's picture", 15)
        || !mediaSays(QStringLiteral("the peer's video decodes"), "the peer's video decoding"))
        return false;
    shots(QStringLiteral("alice_32_call_video"));

    if (!pressControl("callHangUpButton", "callScreen"))
        return false;
    road.mark(QStringLiteral("call-hung-up"));
    if (!endsAndReleases(true))
        return false;
    return road.await(QStringLiteral("call-ended"));
}

bool bobAnswers(const Road &road)
{
    programWindow()->resize(480, 800);
    if (!seen("contactsScreen", 30))
        return false;
    road.mark(QStringLiteral("call-ready"));
    // The call rings over whatever screen is open.
    if (!reaches(QStringLiteral("incoming"), 45))
        return false;
    shots(QStringLiteral("bob_30_call_incoming"));
    if (!road.await(QStringLiteral("call-ringing")))
        return false;
    click("callAnswerButton");
    if (!reaches(QStringLiteral("active")) || !hearsThroughRelay())
        return false;
    shots(QStringLiteral("bob_31_call_active"));
    if (!road.await(QStringLiteral("call-active")))
        return false;

    if (!pressControl("callCameraButton", "callScreen"))
        return false;
    if (!until([] { return tileDraws("callOwnPreview"); }, "his own preview", 15))
        return false;
    road.mark(QStringLiteral("call-video"));
    shots(QStringLiteral("bob_32_call_video"));

    if (!road.await(QStringLiteral("call-hung-up"), 60))
        return false;
    if (!endsAndReleases(false))
        return false;
    road.mark(QStringLiteral("call-ended"));
    return true;
}

} // namespace program_test
