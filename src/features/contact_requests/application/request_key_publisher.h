#pragma once

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>
#include <qcoro/qcorotask.h>

namespace contact_requests {

// Keeps the account's request key published while the home screen runs: a check at start and
// one every 10 s, also after checks that succeeded, since another device may revoke the key at
// any time (a check is one small request when nothing changed). At most one check runs; a tick
// or call meanwhile joins the running one. Failures of a check are dropped: the next tick tries
// again.
class RequestKeyPublisher : public QObject
{
    Q_OBJECT

public:
    using Check = std::function<QCoro::Task<void>()>;
    static constexpr std::chrono::milliseconds kInterval {10'000};

    explicit RequestKeyPublisher(Check onCheck, std::chrono::milliseconds interval = kInterval);

    void start();
    // Completes when the running check (this one, or the one already under way) has ended, also
    // when the publisher went away meanwhile.
    QCoro::Task<void> check();
    // Cancels the timer; a running check ends on its own.
    void stop();

    // Started and not stopped.
    bool isRunning() const { return m_started; }
    bool isTicking() const { return m_timer.isActive(); }
    bool isChecking() const { return m_run != nullptr; }

private:
    struct Run;
    struct RunEnded;
    static QCoro::Task<void> runCheck(
        QPointer<RequestKeyPublisher> self, Check check, std::shared_ptr<Run> run);

    Check m_check;
    bool m_started = false;
    QTimer m_timer; // the periodic check
    std::shared_ptr<Run> m_run; // the running check, shared with those who wait for it
};

} // namespace contact_requests
