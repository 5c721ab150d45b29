/*
 * Hands a single hold from one coroutine to the next in arrival order, with no lock of its own, so
 * callers must share one thread.
 */
#include "features/calls/keys/serial_gate.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace calls {

bool SerialGate::Awaiter::await_ready() const noexcept
{
    if (gate.m_held)
        return false;
    gate.m_held = true;
    return true;
}

void SerialGate::Awaiter::await_suspend(std::coroutine_handle<> handle)
{
    gate.m_waiters.push_back(handle);
}

void SerialGate::release()
{
    // With B and C waiting, a release leaves m_held true and queues B; a D arriving before B
    // resumes lines up behind C.
    if (m_waiters.empty()) {
        m_held = false;
        return;
    }
    // Handed straight to the next waiter, so nobody slips in between.
    const auto next = m_waiters.front();
    m_waiters.pop_front();
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [next] { next.resume(); }, Qt::QueuedConnection);
}

} // namespace calls
