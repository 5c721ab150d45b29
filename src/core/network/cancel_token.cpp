/*
 * Implements cancellation as a one-way flag and a signal held in one shared state.
 */
#include "core/network/cancel_token.h"

namespace core {

struct CancelToken::State
{
    bool cancelled = false;
    detail::CancelNotifier notifier;
};

CancelToken::CancelToken()
    : m_state(std::make_shared<State>())
{ }

void CancelToken::cancel() const
{
    if (m_state->cancelled)
        return;
    // Set before the signal, so a slot sees isCancelled() as true and a nested cancel() returns at
    // once.
    m_state->cancelled = true;
    emit m_state->notifier.cancelled();
}

bool CancelToken::isCancelled() const
{
    return m_state->cancelled;
}

QObject *CancelToken::notifier() const
{
    return &m_state->notifier;
}

} // namespace core
