#pragma once

// The gate's locking: the host's lock requests (sleep, screen lock, session switched away) and
// the idle auto-lock, whose activity comes from application-wide input and focus events. The
// idle timer runs on the rule's clock, so tests move time instead of sleeping.

#include "features/pin/application/pin_idle_rule.h"

#include <QObject>
#include <QTimer>
#include <functional>
#include <qcoro/qcorotask.h>

namespace core {
class DesktopSession;
}

namespace pin {

class PinGateLocker : public QObject
{
    Q_OBJECT
public:
    struct Hooks
    {
        // The account's session is present, not unprotected, and holds a key, proof or lease.
        std::function<bool()> protectedSession;
        // The gate's cancel step.
        std::function<void()> cancelAttempt;
        // Raises the curtain, locks the session and the chats; false when a store stayed open.
        std::function<QCoro::Task<bool>()> lock;
    };

    PinGateLocker(Hooks hooks, PinIdleRule::Clock clock = {}, QObject *parent = nullptr);

    // Every "lock" the host sends on its session channel.
    void watchHostLocks(core::DesktopSession &desktopSession);
    void hostLockRequested();
    void setSnapshot(const PinIdleSnapshot &snapshot);
    void recordActivity();
    // On return to the foreground: a deadline passed while timers could not fire locks now.
    void checkIdleDeadline();
    // The lock step: cancels the attempt, then locks unless a lock runs already.
    QCoro::Task<void> lock() { return lockNow(); }
    bool locking() const { return m_locking; }
    const QTimer &idleTimer() const { return m_timer; }
    // What the timer does when it fires; tests call it after moving the clock.
    void idleTimeout();

    bool eventFilter(QObject *watched, QEvent *event) override;

signals:
    void lockingChanged();
    // "Не удалось полностью закрыть локальное хранилище."
    void lockIncomplete();

private:
    void apply(PinIdleRule::Outcome outcome);
    QCoro::Task<void> lockNow();

    Hooks m_hooks;
    PinIdleRule m_rule;
    QTimer m_timer;
    bool m_locking = false;
};

} // namespace pin
