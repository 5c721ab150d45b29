/*
 * Keeps a flag and a signal in step so that coroutines can wait for one event.
 */
#include "features/calls/controller/call_latch.h"

#include <qcoro/qcorosignal.h>

namespace calls {

std::shared_ptr<CallLatch> CallLatch::opened()
{
    auto latch = std::make_shared<CallLatch>();
    latch->m_open = true;
    return latch;
}

void CallLatch::open()
{
    if (m_open)
        return;
    // Set before the signal, so a waiter it resumes already sees the latch open.
    m_open = true;
    emit wasOpened();
}

QCoro::Task<void> CallLatch::wait()
{
    if (!m_open)
        co_await qCoro(this, &CallLatch::wasOpened);
}

} // namespace calls
