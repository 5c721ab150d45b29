#include "features/settings/application/job_chain.h"

#include <qcoro/qcorosignal.h>

namespace settings {

void JobDone::finish()
{
    if (m_finished)
        return;
    m_finished = true;
    emit finished();
}

QCoro::Task<void> JobDone::wait()
{
    if (!m_finished)
        co_await qCoro(this, &JobDone::finished);
}

JobChain::Turn::~Turn()
{
    if (m_done)
        m_done->finish();
}

QCoro::Task<JobChain::Turn> JobChain::next()
{
    const auto previous = m_tail;
    auto mine = std::make_shared<JobDone>();
    m_tail = mine; // taken before the await, so later callers queue behind this one
    if (previous)
        co_await previous->wait();
    co_return Turn(std::move(mine));
}

} // namespace settings
