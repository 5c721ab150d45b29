#include "core/session/pin_operation_barrier.h"

#include "core/session/pin_protocol_failure.h"

#include <vector>

namespace core::session {

std::uint64_t PinOperationBarrier::registerClose(const std::string &accountId, CloseCallback close)
{
    const auto id = m_nextId++;
    m_closers.emplace(id, Registration {accountId, std::move(close)});
    return id;
}

void PinOperationBarrier::unregisterClose(std::uint64_t id)
{
    m_closers.erase(id);
}

std::uint64_t PinOperationBarrier::generation(const std::string &accountId) const
{
    const auto found = m_generations.find(accountId);
    return found == m_generations.end() ? 0 : found->second;
}

QCoro::Task<void> PinOperationBarrier::cleanup(std::string accountId, Body body)
{
    if (!m_cleaning.insert(accountId).second)
        throw PinProtocolFailure("cancelled", "Удаление данных уже выполняется.");
    struct Unmark
    {
        PinOperationBarrier *barrier;
        std::string accountId;
        ~Unmark() { barrier->m_cleaning.erase(accountId); }
    } unmark {this, accountId};

    ++m_generations[accountId];
    // A copy: a store may unregister itself while it closes.
    std::vector<CloseCallback> closers;
    for (const auto &[id, registration] : m_closers) {
        if (registration.accountId == accountId)
            closers.push_back(registration.close);
    }
    for (const auto &close : closers)
        co_await close();
    co_await body();
}

const state::Provider<PinOperationBarrier> pinOperationBarrierProvider {"pinOperationBarrier",
    [](state::Ref &) { return std::make_shared<PinOperationBarrier>(); },
    /*keepAlive=*/true};

} // namespace core::session
