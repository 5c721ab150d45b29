#include "core/session/pin_operation_barrier.h"

#include "core/session/completion.h"
#include "core/session/pin_protocol_failure.h"

#include <exception>
#include <vector>

namespace core::session {

struct PinOperationBarrier::Operation
{
    std::string accountId;
    Cancel cancel;
    Completion done;
};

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

PinOperationBarrier::Release PinOperationBarrier::own(
    const std::string &accountId, CloseCallback close)
{
    return own(accountId, nullptr, std::move(close));
}

PinOperationBarrier::Release PinOperationBarrier::own(
    const std::string &accountId, const void *owner, CloseCallback close)
{
    std::optional<std::uint64_t> known;
    for (const auto &[id, registration] : m_closers) {
        if (owner && registration.owner == owner && registration.accountId == accountId)
            known = id;
    }
    const auto id = known ? *known : registerClose(accountId, std::move(close));
    m_closers.at(id).owner = owner;
    return [this, id, alive = std::weak_ptr<bool>(m_alive)] {
        if (alive.lock())
            unregisterClose(id);
    };
}

std::uint64_t PinOperationBarrier::generation(const std::string &accountId) const
{
    const auto found = m_generations.find(accountId);
    return found == m_generations.end() ? 0 : found->second;
}

std::size_t PinOperationBarrier::runningCount(const std::string &accountId) const
{
    std::size_t count = 0;
    for (const auto &[id, operation] : m_operations)
        count += operation->accountId == accountId ? 1 : 0;
    return count;
}

QCoro::Task<void> PinOperationBarrier::run(std::string accountId, Body action, Cancel cancel)
{
    if (isCleaning(accountId))
        throw PinProtocolFailure("cancelled", "Данные устройства удаляются.");
    const auto id = m_nextId++;
    auto operation = std::make_shared<Operation>();
    operation->accountId = accountId;
    operation->cancel = std::move(cancel);
    m_operations.emplace(id, operation);
    // The program's state closes while the body waits on the network when it quits; the body
    // then ends into a barrier that is gone.
    const std::weak_ptr<bool> alive = m_alive;
    std::exception_ptr failure;
    try {
        co_await action();
    } catch (...) {
        failure = std::current_exception();
    }
    if (alive.lock())
        m_operations.erase(id);
    operation->done.fire();
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<void> PinOperationBarrier::cleanup(std::string accountId, Body wipe)
{
    if (!m_cleaning.try_emplace(accountId).second)
        throw PinProtocolFailure("cancelled", "Удаление данных уже выполняется.");
    struct Unmark
    {
        PinOperationBarrier *barrier;
        std::weak_ptr<bool> alive;
        std::string accountId;
        ~Unmark()
        {
            if (!alive.lock())
                return;
            const auto found = barrier->m_cleaning.find(accountId);
            Completion ended = found->second;
            barrier->m_cleaning.erase(found);
            ended.fire();
        }
    } unmark {this, m_alive, accountId};
    // Each wait below may outlive the barrier (the program quitting): nothing of it is touched
    // then, and the wipe, whose stores went with it, does not run.
    const auto gone = [alive = std::weak_ptr<bool>(m_alive)] { return !alive.lock(); };

    ++m_generations[accountId];
    std::exception_ptr firstFailure;
    const auto keep = [&firstFailure] {
        if (!firstFailure)
            firstFailure = std::current_exception();
    };
    // Snapshots: a store may unregister itself while it closes, and an operation leaves the
    // table when it ends. The stores go by id: one store's close may destroy another that was
    // registered, whose callback then must not run.
    std::vector<std::uint64_t> closers;
    for (const auto &[id, registration] : m_closers) {
        if (registration.accountId == accountId)
            closers.push_back(id);
    }
    std::vector<std::shared_ptr<Operation>> running;
    for (const auto &[id, operation] : m_operations) {
        if (operation->accountId == accountId)
            running.push_back(operation);
    }
    // One failing store must not leave the others open or the keys unwiped.
    for (const auto id : closers) {
        const auto found = m_closers.find(id);
        if (found == m_closers.end())
            continue;
        // Copied: the store may unregister itself while its close runs.
        const CloseCallback close = found->second.close;
        try {
            co_await close();
        } catch (...) {
            keep();
        }
        if (gone())
            throw PinProtocolFailure("cancelled", "Данные устройства удаляются.");
    }
    for (const auto &operation : running) {
        try {
            if (operation->cancel)
                operation->cancel();
        } catch (...) {
            keep();
        }
    }
    for (const auto &operation : running)
        co_await operation->done;
    if (gone())
        throw PinProtocolFailure("cancelled", "Данные устройства удаляются.");
    try {
        co_await wipe();
    } catch (...) {
        keep();
    }
    if (firstFailure)
        std::rethrow_exception(firstFailure);
}

QCoro::Task<void> PinOperationBarrier::cleaned(std::string accountId)
{
    const auto found = m_cleaning.find(accountId);
    if (found == m_cleaning.end())
        co_return;
    const Completion ended = found->second;
    co_await ended;
}

const state::Provider<PinOperationBarrier> pinOperationBarrierProvider {"pinOperationBarrier",
    [](state::Ref &) { return std::make_shared<PinOperationBarrier>(); },
    /*keepAlive=*/true};

} // namespace core::session
