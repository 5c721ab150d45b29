/*
 * Turns host lock requests and idle time into a run of the lock hook. Input events and snapshots
 * go to the idle rule, and `apply` turns its outcome into the state of one single-shot timer or
 * into a lock. The timer, an overdue deadline and the host all end in `lockNow`, where `m_locking`
 * keeps a second lock from starting while the first is suspended.
 */
#include "features/pin/presentation/pin_gate_locker.h"

#include "core/desktop/desktop_session.h"

#include <QEvent>
#include <QPointer>

namespace pin {

PinGateLocker::PinGateLocker(Hooks hooks, PinIdleRule::Clock clock, QObject *parent)
    : QObject(parent)
    , m_hooks(std::move(hooks))
    , m_rule(std::move(clock))
{
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &PinGateLocker::idleTimeout);
}

void PinGateLocker::watchHostLocks(core::DesktopSession &desktopSession)
{
    connect(&desktopSession, &core::DesktopSession::lockRequested, this,
        &PinGateLocker::hostLockRequested);
}

void PinGateLocker::hostLockRequested()
{
    // Comes before the session check, so an attempt under way is dropped even when there is no
    // protected session to lock.
    if (m_hooks.cancelAttempt)
        m_hooks.cancelAttempt();
    // Nothing to lock without secrets: an unprotected or absent session.
    if (!m_hooks.protectedSession || !m_hooks.protectedSession())
        return;
    lockNow();
}

void PinGateLocker::setSnapshot(const PinIdleSnapshot &snapshot)
{
    apply(m_rule.setSnapshot(snapshot, m_locking));
}

void PinGateLocker::recordActivity()
{
    apply(m_rule.recordActivity(m_locking));
}

void PinGateLocker::checkIdleDeadline()
{
    if (m_rule.checkDeadline()) {
        m_timer.stop();
        if (!m_locking)
            lockNow();
    }
}

void PinGateLocker::idleTimeout()
{
    m_timer.stop();
    m_rule.timerFired();
    lockNow();
}

void PinGateLocker::apply(PinIdleRule::Outcome outcome)
{
    if (outcome == PinIdleRule::Outcome::Kept)
        return;
    // An outcome other than `Kept` ends the old deadline; `Armed` then starts a new one with the
    // rule's milliseconds.
    m_timer.stop();
    switch (outcome) {
    case PinIdleRule::Outcome::Off:
        break;
    case PinIdleRule::Outcome::Armed:
        m_timer.start(std::chrono::milliseconds(m_rule.timerMilliseconds()));
        break;
    case PinIdleRule::Outcome::Lock:
        if (!m_locking)
            lockNow();
        break;
    case PinIdleRule::Outcome::Kept:
        break;
    }
}

bool PinGateLocker::eventFilter(QObject *watched, QEvent *event)
{
    // A key release alone is no activity: it follows a press that already counted, or comes
    // from a key held before the gate existed.
    switch (event->type()) {
    case QEvent::KeyPress:
    case QEvent::MouseButtonPress:
    case QEvent::MouseMove:
    case QEvent::HoverMove:
    case QEvent::Wheel:
    case QEvent::NativeGesture:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::FocusIn:
    case QEvent::InputMethod:
        recordActivity();
        break;
    default:
        break;
    }
    // The base class returns false, so events are only observed and still reach their target.
    return QObject::eventFilter(watched, event);
}

QCoro::Task<void> PinGateLocker::lockNow()
{
    if (m_hooks.cancelAttempt)
        m_hooks.cancelAttempt();
    // Checked after the cancel: a request during a running lock still cancels the attempt.
    if (m_locking || !m_hooks.lock)
        co_return;
    // The locker can be destroyed while the hook is awaited; no member may be touched then.
    QPointer guard(this);
    m_timer.stop();
    m_locking = true;
    emit lockingChanged();
    // Stays false when the hook throws, so a throw and a false result both end in
    // `lockIncomplete`.
    bool complete = false;
    try {
        complete = co_await m_hooks.lock();
    } catch (...) {
        // The session is locked before the stores close; a store that failed is reported below.
    }
    if (!guard)
        co_return;
    m_locking = false;
    emit lockingChanged();
    if (!complete)
        emit lockIncomplete();
}

} // namespace pin
