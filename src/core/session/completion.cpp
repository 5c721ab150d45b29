/*
 * Handles wait in a State shared with each awaiter; fire() moves them out and queues a resume per
 * handle.
 */
#include "core/session/completion.h"

#include <QCoreApplication>
#include <QTimer>

namespace core::session {

void Completion::fire()
{
    if (m_state->fired)
        return;
    m_state->fired = true;
    auto waiters = std::move(m_state->waiters);
    m_state->waiters.clear();
    for (auto waiter : waiters)
        QTimer::singleShot(0, QCoreApplication::instance(), [waiter] { waiter.resume(); });
}

bool Completion::Awaiter::await_ready() const noexcept
{
    // Once fired, awaiting continues at once without suspending.
    return state->fired;
}

void Completion::Awaiter::await_suspend(std::coroutine_handle<> waiter)
{
    state->waiters.push_back(waiter);
}

} // namespace core::session
