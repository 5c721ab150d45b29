// Two profiles write fast at the same time: each sends fifty short texts with Enter, one every
// 50 ms, while the other's arrive and refresh the chat. Every text is a bubble of its own, once,
// in the order it was typed, on both sides, and the composer is empty at the end.

#include "program_hands.h"

#include <QAbstractItemModel>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <cstdio>

namespace program_test {

namespace {

constexpr int kEach = 50;

QString numbered(QChar who, int i)
{
    return QString(who) + QString::number(i).rightJustified(3, QLatin1Char('0'));
}

// The open chat's bubbles, oldest first, read from its timeline's rows (the list makes items only
// for what is in view).
QStringList bubbleTexts()
{
    QQuickItem *timeline = find("chatTimeline");
    auto *rows = timeline ? timeline->property("model").value<QAbstractItemModel *>() : nullptr;
    if (!rows)
        return {};
    const auto roles = rows->roleNames();
    const int kind = roles.key("kind", -1);
    const int text = roles.key("plainText", -1);
    QStringList out;
    for (int row = 0; row < rows->rowCount() && row < 10000; ++row) {
        const QModelIndex at = rows->index(row, 0);
        if (rows->data(at, kind).toString() == QLatin1String("message"))
            out << rows->data(at, text).toString();
    }
    return out;
}

// The texts of one sender's burst among the bubbles, in their order; anything else that looks like
// part of a burst (two texts run together, say) counts too, so that it shows in the comparison.
QStringList burstOf(const QStringList &bubbles, QChar who)
{
    QStringList out;
    for (const QString &bubble : bubbles) {
        if (bubble.startsWith(who) && bubble.size() >= 4 && bubble.at(1).isDigit())
            out << bubble;
    }
    return out;
}

QStringList expected(QChar who)
{
    QStringList out;
    for (int i = 1; i <= kEach; ++i)
        out << numbered(who, i);
    return out;
}

bool meets(const Road &road, bool alice)
{
    if (!alice)
        programWindow()->resize(480, 800);
    const QString who = alice ? QStringLiteral("burstalice") : QStringLiteral("burstbob");
    if (!registers(who, who, alice ? QStringLiteral("Алиса") : QStringLiteral("Боб"), QString()))
        return false;
    road.mark(QStringLiteral("registered"));
    if (!road.await(QStringLiteral("registered")))
        return false;
    if (alice) {
        if (!requestsContact(QStringLiteral("burstbob"), QStringLiteral("Привет")))
            return false;
        road.mark(QStringLiteral("requested"));
        click("userSearchBack");
        if (!road.await(QStringLiteral("accepted"), 90))
            return false;
    } else {
        if (!road.await(QStringLiteral("requested"), 90))
            return false;
        const bool listed = until(
            [] {
                if (find("requestsLine"))
                    return true;
                click("refreshContacts");
                return false;
            },
            "the requests line", 20);
        if (!listed)
            return false;
        click("requestsLine");
        if (!seen("contactRequestsScreen"))
            return false;
        clickItem(findStarting(QStringLiteral("accept-")));
        if (!until([] { return !findStarting(QStringLiteral("accept-")); }, "the request accepted"))
            return false;
        road.mark(QStringLiteral("accepted"));
        click("requestsBack");
        if (!seen("contactsScreen"))
            return false;
    }
    return opensChat(alice ? QStringLiteral("Боб") : QStringLiteral("Алиса"));
}

bool bursts(const Road &road, bool alice)
{
    const QChar mine = alice ? QLatin1Char('a') : QLatin1Char('b');
    const QChar theirs = alice ? QLatin1Char('b') : QLatin1Char('a');
    // Both sides can write before either starts: the first text of each goes out at once.
    if (!sends(numbered(mine, 0)))
        return false;
    road.mark(QStringLiteral("ready"));
    if (!road.await(QStringLiteral("ready")) || !arrives(numbered(theirs, 0)))
        return false;
    road.mark(QStringLiteral("go"));
    if (!road.await(QStringLiteral("go")))
        return false;

    // Into the composer (the send button took the keyboard): type, Enter, 50 ms, the next.
    click("composerInput");
    for (int i = 1; i <= kEach; ++i) {
        typeKeys(numbered(mine, i));
        press(Qt::Key_Return);
        QTest::qWait(50);
    }
    shot(road.who() + QStringLiteral("_burst_typed"), QStringLiteral("burst"));

    // The last text of each side in the chat: the view holds only the newest hundred, so the
    // rest is checked once it is read in from above.
    const auto complete = [&] {
        const QStringList bubbles = bubbleTexts();
        return bubbles.contains(numbered(mine, kEach)) && bubbles.contains(numbered(theirs, kEach));
    };
    bool all = until(complete, "both bursts in the chat", 60);
    // Scrolled to the top, the view reads in the older ones.
    QQuickItem *timeline = find("chatTimeline");
    all = all && timeline
        && until(
            [timeline] {
                timeline->setProperty("contentY", timeline->property("originY"));
                return !timeline->property("hasOlder").toBool();
            },
            "the whole chat read in", 20);
    const QStringList bubbles = bubbleTexts();
    bool ok = all;
    for (const QChar who : {mine, theirs}) {
        const QStringList got = burstOf(bubbles, who);
        QStringList want = expected(who);
        want.prepend(numbered(who, 0));
        if (got != want) {
            std::fprintf(stderr, "the %c texts read: %s\n", who.toLatin1(),
                qPrintable(got.join(QLatin1Char(' '))));
            ok = false;
        }
    }
    QQuickItem *input = find("composerInput");
    const QString left = input ? input->property("text").toString() : QStringLiteral("<none>");
    if (!left.isEmpty()) {
        std::fprintf(stderr, "the composer still holds: %s\n", qPrintable(left));
        ok = false;
    }
    shot(road.who() + QStringLiteral("_burst_done"), QStringLiteral("burst"));
    road.mark(QStringLiteral("checked"));
    return ok && road.await(QStringLiteral("checked"));
}

} // namespace

bool isBurstPhase(const QString &phase)
{
    return phase.startsWith(QLatin1String("burst-"));
}

bool driveBurst(const QString &phase)
{
    const bool alice = phase == QLatin1String("burst-alice");
    const Road road(alice ? QStringLiteral("alice") : QStringLiteral("bob"),
        alice ? QStringLiteral("bob") : QStringLiteral("alice"));
    const bool ok = meets(road, alice) && bursts(road, alice);
    if (!ok) {
        shot(road.who() + QStringLiteral("_failed_here"), QStringLiteral("burst"));
        road.failed();
    }
    return ok;
}

} // namespace program_test
