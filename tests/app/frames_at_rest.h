#pragma once

// How much a window draws while nobody touches it, and what keeps it drawing: a resting screen
// draws nothing, so each frame at rest is a running animation, a timer or a layout at work.

#include "settle.h"

#include <QDeadlineTimer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSet>
#include <QStringList>
#include <chrono>

namespace app::test {

// Each running animation, busy indicator and blinking text cursor under `from`, named by the
// nearest named object around it. A loader's items have no object parent: both trees.
inline void animating(QObject *from, QSet<QObject *> &seen, QStringList &found)
{
    if (!from || seen.contains(from) || seen.size() > 100000)
        return;
    seen.insert(from);
    if ((from->inherits("QQuickAbstractAnimation") || from->inherits("QQuickBusyIndicator")
            || from->objectName() == QLatin1String("cursorBlink"))
        && from->property("running").toBool()) {
        QString where;
        for (QObject *up = from; up && where.isEmpty(); up = up->parent())
            where = up->objectName();
        found << QStringLiteral("%1 in %2")
                     .arg(QString::fromLatin1(from->metaObject()->className()), where);
    }
    for (QObject *child : from->children())
        animating(child, seen, found);
    if (auto *item = qobject_cast<QQuickItem *>(from)) {
        for (QQuickItem *child : item->childItems())
            animating(child, seen, found);
    }
}

inline QString animating(QQuickWindow &window)
{
    QSet<QObject *> seen;
    QStringList found;
    animating(window.contentItem(), seen, found);
    return found.join(QStringLiteral(", "));
}

// Runs the event loop for `span`, whatever happens.
inline void idle(std::chrono::milliseconds span)
{
    spinUntil([] { return false; }, span);
}

// The frames the window draws in a second once it has settled: the text cursors rest (ten
// seconds after the last key or focus) and no frame comes for a moment, within a few seconds
// for transitions, fades and late data to end. A running animation never settles.
inline int framesAtRest(QQuickWindow &window)
{
    spinUntil([&] { return animating(window).isEmpty(); }, std::chrono::seconds(15));
    int frames = 0;
    QObject counting; // ends the count before the window goes
    QObject::connect(&window, &QQuickWindow::frameSwapped, &counting, [&] { ++frames; });
    // The work that ends in the last frames (uploads, receipts) takes far longer in a sanitized
    // build.
    const int slowdown = testSlowdown();
    QDeadlineTimer settling(
        slowdown > 1 ? std::chrono::seconds(15) * slowdown : std::chrono::seconds(3));
    do {
        frames = 0;
        idle(std::chrono::milliseconds(300) * slowdown);
    } while (frames > 0 && !settling.hasExpired());
    frames = 0;
    idle(std::chrono::seconds(1));
    return frames;
}

} // namespace app::test
