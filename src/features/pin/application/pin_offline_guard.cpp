/*
 * Keeps a time window open while a probe gets answers. Construction opens the window and starts
 * the poll timer; an answer in time moves both deadlines forward. A passed deadline or lost access
 * leads to expire(), which closes the guard for good and runs the callback at most once, whereas a
 * plain close() stays silent.
 */
#include "features/pin/application/pin_offline_guard.h"

#include "core/session/pin_protocol_failure.h"

#include <QElapsedTimer>

namespace pin {

namespace {

PinOfflineGuard::Stopwatch startedStopwatch()
{
    auto timer = std::make_shared<QElapsedTimer>();
    timer->start();
    return [timer] { return std::chrono::microseconds(timer->nsecsElapsed() / 1000); };
}

} // namespace

PinOfflineGuard::PinOfflineGuard(
    Probe probe, std::function<void()> onExpired, Clock clock, Stopwatch stopwatch, QObject *parent)
    : QObject(parent)
    , m_probe(std::move(probe))
    , m_onExpired(std::move(onExpired))
    , m_clock(clock ? std::move(clock) : Clock(&core::UtcTime::now))
    , m_stopwatch(stopwatch ? std::move(stopwatch) : startedStopwatch())
{
    m_expiry.setSingleShot(true);
    connect(&m_expiry, &QTimer::timeout, this, &PinOfflineGuard::expire);
    connect(&m_poll, &QTimer::timeout, this, &PinOfflineGuard::probeNow);
    contact();
    m_poll.start(std::chrono::milliseconds(kPollPeriod));
}

PinOfflineGuard::~PinOfflineGuard()
{
    *m_alive = false;
}

void PinOfflineGuard::contact()
{
    // An answer at stopwatch 60 s moves the end from 300 s to 360 s; a failed probe leaves it at
    // 300 s.
    m_deadline = core::UtcTime::fromMicroseconds(
        m_clock().microsecondsSinceEpoch() + std::chrono::microseconds(kContactWindow).count());
    m_elapsedDeadline = m_stopwatch() + kContactWindow;
    m_expiry.start(std::chrono::milliseconds(kContactWindow));
}

bool PinOfflineGuard::valid() const
{
    return !m_closed && m_clock() < m_deadline && m_stopwatch() < m_elapsedDeadline;
}

void PinOfflineGuard::checkNow()
{
    if (!valid())
        expire();
}

void PinOfflineGuard::expire()
{
    if (m_closed)
        return;
    // Closing comes first, so a callback that calls back into the guard cannot trigger a second
    // expiry.
    close();
    if (m_onExpired)
        m_onExpired();
}

void PinOfflineGuard::close()
{
    if (m_closed)
        return;
    m_closed = true;
    m_expiry.stop();
    m_poll.stop();
}

void PinOfflineGuard::probeNow()
{
    probe();
}

QCoro::Task<void> PinOfflineGuard::probe()
{
    checkNow();
    if (m_closed || m_probing)
        co_return;
    // This shared flag outlives the guard and tells, after the await, whether members may still be
    // touched.
    const std::shared_ptr<bool> alive = m_alive;
    m_probing = true;
    bool answered = false;
    bool lostAccess = false;
    try {
        co_await m_probe();
        answered = true;
    } catch (const core::session::PinProtocolFailure &failure) {
        lostAccess = failure.code() == "unauthorized" || failure.code() == "deviceRevoked";
    } catch (...) {
        // No connection, a server error or a malformed answer: the window keeps running.
    }
    if (!*alive)
        co_return;
    m_probing = false;
    if (lostAccess) {
        expire();
        co_return;
    }
    if (answered) {
        // An answer that arrives after a deadline must not reopen the window, so validity is
        // tested before contact().
        checkNow();
        if (!m_closed)
            contact();
    }
}

} // namespace pin
