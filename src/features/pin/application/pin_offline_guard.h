#pragma once

// Bounds the life of a session without a server lease (a device without PIN, a legacy proof):
// the server is asked every minute, and after five minutes without an answer, or at once when it
// says this device lost its access, the guard expires. Both the wall clock and a monotonic
// stopwatch must agree that the window is open, so setting the clock back extends nothing.

#include "core/time/utc_time.h"

#include <QObject>
#include <QTimer>
#include <chrono>
#include <functional>
#include <qcoro/qcorotask.h>

namespace pin {

class PinOfflineGuard : public QObject
{
    Q_OBJECT
public:
    using Probe = std::function<QCoro::Task<void>()>;
    using Clock = std::function<core::UtcTime()>;
    using Stopwatch = std::function<std::chrono::microseconds()>;

    static constexpr std::chrono::seconds kPollPeriod {60};
    static constexpr std::chrono::seconds kContactWindow {300};

    PinOfflineGuard(Probe probe, std::function<void()> onExpired, Clock clock = {},
        Stopwatch stopwatch = {}, QObject *parent = nullptr);
    ~PinOfflineGuard() override;

    bool valid() const;
    void checkNow();
    void close();
    bool closed() const { return m_closed; }

    // What the poll timer runs; tests call it after moving their clocks.
    void probeNow();
    const QTimer &pollTimer() const { return m_poll; }
    const QTimer &expiryTimer() const { return m_expiry; }

private:
    void contact();
    void expire();
    QCoro::Task<void> probe();

    Probe m_probe;
    std::function<void()> m_onExpired;
    Clock m_clock;
    Stopwatch m_stopwatch;
    core::UtcTime m_deadline;
    std::chrono::microseconds m_elapsedDeadline {0};
    QTimer m_expiry;
    QTimer m_poll;
    bool m_closed = false;
    bool m_probing = false;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace pin
