/*
 * Queues operations by key and answers whether an engine may go on. The caller of enter awaits the
 * ticket's previous completion itself and must call leave even after a failure, or later
 * operations of that key wait forever. The tests build on each other, from engineCurrent through
 * sessionCurrent to historyKeyLive.
 */
#include "features/emergency/application/emergency_engine_steps.h"

#include "core/session/pin_operation_barrier.h"
#include "features/emergency/domain/emergency_bytes.h"
#include "features/history/crypto/history_key.h"
#include "features/pin/application/pin_session.h"

namespace emergency::steps {

KeyedChain::Ticket KeyedChain::enter(const std::string &key)
{
    // Indexing creates a null entry for a new key, so previous is null when nothing is queued.
    Ticket ticket {m_tails[key], std::make_shared<core::session::Completion>()};
    m_tails[key] = ticket.mine;
    return ticket;
}

void KeyedChain::leave(const std::string &key, const Ticket &ticket)
{
    ticket.mine->fire();
    // With A and B queued, A finds B's completion here and keeps the entry; B then removes it.
    if (const auto it = m_tails.find(key); it != m_tails.end() && it->second == ticket.mine)
        m_tails.erase(it);
}

bool historyKeyLive(const history::HistoryKey &historyKey)
{
    try {
        const auto exported = historyKey.exportForLink();
        return acceptableSecret(exported.view());
    } catch (...) {
        return false;
    }
}

bool generationInRange(std::int64_t generation)
{
    // The upper limit is the largest signed 32-bit value.
    return generation >= 1 && generation <= 2'147'483'647;
}

bool sessionCurrent(const pin::PinSession &session, const history::HistoryKey &historyKey,
    const core::session::PinOperationBarrier &barrier, std::uint64_t generation)
{
    try {
        const auto &identity = session.identity();
        const auto &localKey = session.localKey();
        return session.valid() && identity && identity->accountId == session.accountId()
            && historyKey.accountId() == session.accountId() && localKey && localKey->size() == 32
            && !allZero(localKey->view()) && barrier.generation(session.accountId()) == generation
            && historyKeyLive(historyKey);
    } catch (...) {
        return false;
    }
}

bool engineCurrent(const std::function<bool()> &creator, const pin::PinSession &session,
    const history::HistoryKey &historyKey, const core::session::PinOperationBarrier &barrier,
    std::uint64_t generation)
{
    try {
        return (!creator || creator()) && sessionCurrent(session, historyKey, barrier, generation);
    } catch (...) {
        return false;
    }
}

} // namespace emergency::steps
