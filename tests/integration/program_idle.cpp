// The idle benchmark's runs (bench/idle) on the accounts of the two-profile road. Alice sits
// still at the home and in the open chat; then in the chat after both sides wrote a hundred
// messages each and Bob's typing came and went; then, once the chat holds about a thousand
// messages, in the chat opened again after a restart. Each stretch prints "idle start 0" as it
// begins and "idle <where> <CPU share>" as it ends, for the benchmark to read.

#include "program_hands.h"

#include <QAbstractItemModel>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <algorithm>
#include <cstdio>
#include <sys/resource.h>

namespace program_test {

namespace {

const QString kTyping = QStringLiteral("печатает…");
constexpr int kEachWay = 100;

// User and system CPU seconds of every thread of this process so far.
double cpuSeconds()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

int stretchSeconds()
{
    return std::max(5, qEnvironmentVariableIntValue("VESK_IDLE_SECONDS"));
}

// Sits still for the benchmark's stretch and prints the share of a core it took.
void stretch(const char *where)
{
    const int seconds = stretchSeconds();
    std::printf("idle start 0\n");
    std::fflush(stdout);
    const double before = cpuSeconds();
    QTest::qWait(seconds * 1000);
    std::printf("idle %s %.5f\n", where, (cpuSeconds() - before) / seconds);
    std::fflush(stdout);
}

// The chat's own work ends, and the composer's cursor stops blinking, as it does ten seconds
// after the last key.
void restAfterKeys()
{
    QTest::qWait(12000);
}

bool homeAndChat()
{
    if (!seen("contactsScreen", 30) || !contactLine())
        return false;
    QTest::qWait(5000); // the start's own work ends
    stretch("home");
    if (!opensChat(QStringLiteral("Боб")))
        return false;
    restAfterKeys();
    stretch("chat");
    return true;
}

// The composer takes the keyboard once it has loaded.
bool composerTakesKeys()
{
    return until(
        [] {
            const QQuickItem *owner = programWindow()->activeFocusItem();
            return owner && owner->objectName() == QLatin1String("composerInput");
        },
        "the composer with the keyboard", 10);
}

// The texts of the chat's newest rows, oldest first, read from the timeline's model (the list
// makes items only for what is in view).
QStringList newestTexts(int count)
{
    QQuickItem *timeline = find("chatTimeline");
    auto *rows = timeline ? timeline->property("model").value<QAbstractItemModel *>() : nullptr;
    if (!rows)
        return {};
    const int text = rows->roleNames().key("plainText", -1);
    QStringList out;
    for (int row = std::max(0, rows->rowCount() - count); row < rows->rowCount(); ++row)
        out << rows->data(rows->index(row, 0), text).toString();
    return out;
}

// The chat holds the message among its loaded rows, taken back to its newest end whenever the
// list offers that, as a reader would. The rows are asked, not the list's items: when one side's
// texts all came before the other's last ones, they lie above the view.
bool readsUpTo(const QString &text, int seconds)
{
    return until(
        [&text] {
            QQuickItem *jump = find("jumpToLatest");
            if (jump && jump->isEnabled())
                clickItem(jump);
            return newestTexts(1000).contains(text);
        },
        "the message arriving", seconds);
}

// Both write at once, a hundred messages each, as fast as the send button takes them.
bool writesBothWays(const Road &road, const QString &mine, const QString &theirs)
{
    if (!composerTakesKeys())
        return false;
    road.mark(QStringLiteral("busy-open"));
    if (!road.await(QStringLiteral("busy-open")))
        return false;
    for (int n = 1; n <= kEachWay; ++n) {
        // Into the field, clicked first: the composer may lose the keyboard while the other
        // side's messages come in. The send button empties it as it queues the text.
        type("composerInput", mine + QString::number(n));
        click("composerSend");
        if (!until([] { return findText("composerInput", QString()) != nullptr; },
                "the composer emptied", 10))
            return false;
    }
    for (const QString &last : {mine, theirs}) {
        if (!readsUpTo(last + QString::number(kEachWay), 60)) {
            std::fprintf(stderr, "missing: %s; the chat ends with: %s\n",
                qPrintable(last + QString::number(kEachWay)),
                qPrintable(newestTexts(6).join(QStringLiteral(" | "))));
            shot(road.who() + QStringLiteral("_busy_missing"), QStringLiteral("idle"));
            return false;
        }
    }
    return true;
}

bool aliceRestsInTheBusyChat(const Road &road)
{
    if (!seen("contactsScreen", 30) || !opensChat(QStringLiteral("Боб")))
        return false;
    if (!writesBothWays(road, QStringLiteral("Алиса "), QStringLiteral("Боб ")))
        return false;
    // Bob types, and stops without sending: the line goes out by itself.
    if (!road.await(QStringLiteral("busy-typing"), 60))
        return false;
    if (!until([] { return findText("chatSubtitle", kTyping) != nullptr; }, "the typing line", 15)
        || !until([] { return !findText("chatSubtitle", kTyping); }, "the typing line gone", 15))
        return false;
    restAfterKeys();
    stretch("busy");
    road.mark(QStringLiteral("busy-measured"));
    return true;
}

bool bobWritesAndTypes(const Road &road)
{
    programWindow()->resize(480, 800);
    if (!seen("contactsScreen", 30) || !opensChat(QStringLiteral("Алиса")))
        return false;
    if (!writesBothWays(road, QStringLiteral("Боб "), QStringLiteral("Алиса ")))
        return false;
    // The composer tells the peer at most every 4 s.
    QTest::qWait(4500);
    type("composerInput", QStringLiteral("сейчас напишу"), 120);
    road.mark(QStringLiteral("busy-typing"));
    press(Qt::Key_A, Qt::ControlModifier);
    press(Qt::Key_Backspace);
    return road.await(QStringLiteral("busy-measured"), stretchSeconds() + 60);
}

// Bob's round of messages of the filling; each round is a run of its own, named by the
// benchmark, so that the runs' limits hold however long the filling takes.
QString fillText(int n)
{
    return QStringLiteral("%1-%2").arg(qEnvironmentVariable("VESK_IDLE_ROUND")).arg(n);
}

int fillCount()
{
    return std::clamp(qEnvironmentVariableIntValue("VESK_IDLE_FILL"), 1, 1000);
}

bool bobFills(const Road &road)
{
    programWindow()->resize(480, 800);
    if (!seen("contactsScreen", 30) || !opensChat(QStringLiteral("Алиса")) || !composerTakesKeys())
        return false;
    const QString open = QStringLiteral("fill-open-") + fillText(0);
    road.mark(open);
    if (!road.await(open))
        return false;
    for (int n = 1; n <= fillCount(); ++n) {
        type("composerInput", fillText(n));
        click("composerSend");
        // The send button empties the composer as it queues the text.
        if (!until([] { return findText("composerInput", QString()) != nullptr; },
                "the composer emptied", 10))
            return false;
    }
    return road.await(QStringLiteral("fill-read-") + fillText(0), 120);
}

// Alice keeps the chat open while Bob fills it, so that all of it is read.
bool aliceReadsTheFilling(const Road &road)
{
    if (!seen("contactsScreen", 30) || !opensChat(QStringLiteral("Боб")))
        return false;
    const QString open = QStringLiteral("fill-open-") + fillText(0);
    road.mark(open);
    if (!road.await(open))
        return false;
    if (!readsUpTo(fillText(fillCount()), 120))
        return false;
    road.mark(QStringLiteral("fill-read-") + fillText(0));
    return true;
}

bool aliceRestsInTheLongChat()
{
    if (!seen("contactsScreen", 30) || !opensChat(QStringLiteral("Боб")))
        return false;
    restAfterKeys();
    stretch("restart");
    return true;
}

} // namespace

bool isIdlePhase(const QString &phase)
{
    return phase == QLatin1String("idle") || phase.startsWith(QLatin1String("idle-"));
}

bool driveIdle(const QString &phase)
{
    if (phase == QLatin1String("idle"))
        return homeAndChat();
    if (phase == QLatin1String("idle-restart"))
        return aliceRestsInTheLongChat();
    const bool alice = phase.endsWith(QLatin1String("-alice"));
    const Road road(alice ? QStringLiteral("alice") : QStringLiteral("bob"),
        alice ? QStringLiteral("bob") : QStringLiteral("alice"));
    bool ok = false;
    if (phase == QLatin1String("idle-busy-alice"))
        ok = aliceRestsInTheBusyChat(road);
    else if (phase == QLatin1String("idle-busy-bob"))
        ok = bobWritesAndTypes(road);
    else if (phase == QLatin1String("idle-fill-alice"))
        ok = aliceReadsTheFilling(road);
    else if (phase == QLatin1String("idle-fill-bob"))
        ok = bobFills(road);
    if (!ok)
        road.failed();
    return ok;
}

} // namespace program_test
