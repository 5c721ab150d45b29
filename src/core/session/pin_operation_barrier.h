#pragma once

#include "core/session/completion.h"
#include "core/state/provider.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <string>

namespace core::session {

// The process-wide, per-account registry that keeps an account's key material from being used
// while it is removed. Stores that hold keys of an account register a close callback (own);
// secret-handling work runs as a protected operation (run). A clean-up raises the account's
// generation (so long operations that started before it drop their results), closes every
// registered store, cancels and awaits every running operation, and only then runs the wipe.
// At most one clean-up per account runs at a time; while it runs no operation starts.
class PinOperationBarrier
{
public:
    using CloseCallback = std::function<QCoro::Task<void>()>;
    using Body = std::function<QCoro::Task<void>()>;
    using Cancel = std::function<void()>;
    using Release = std::function<void()>;

    PinOperationBarrier() = default;
    PinOperationBarrier(const PinOperationBarrier &) = delete;
    PinOperationBarrier &operator=(const PinOperationBarrier &) = delete;

    // Returns the id that unregisters it.
    std::uint64_t registerClose(const std::string &accountId, CloseCallback close);
    void unregisterClose(std::uint64_t id);
    // registerClose with a release function; releasing twice, or after the barrier is gone, is
    // harmless.
    Release own(const std::string &accountId, CloseCallback close);
    // The same, keyed by its owner: while `owner` is registered for the account, asking again
    // registers nothing more (its close runs once) and hands out a release of that registration.
    Release own(const std::string &accountId, const void *owner, CloseCallback close);

    std::uint64_t generation(const std::string &accountId) const;
    bool isCleaning(const std::string &accountId) const { return m_cleaning.count(accountId) > 0; }
    std::size_t runningCount(const std::string &accountId) const;

    // Runs `action` as a protected operation of the account: refused with PinProtocolFailure
    // "cancelled" while a clean-up runs; a clean-up calls `cancel` and waits for the action to
    // end. The action's failure is passed on after the bookkeeping.
    QCoro::Task<void> run(std::string accountId, Body action, Cancel cancel);
    template <class T>
    QCoro::Task<T> run(std::string accountId, std::function<QCoro::Task<T>()> action, Cancel cancel)
    {
        return runWithResult<T>(this, std::move(accountId), std::move(action), std::move(cancel));
    }

    // Fails at once with PinProtocolFailure "cancelled" while a clean-up of the same account
    // runs. Every close callback, every cancel and the wipe run even when one of them fails; the
    // first failure is raised afterwards. The generation stays advanced either way.
    QCoro::Task<void> cleanup(std::string accountId, Body wipe);
    // Completes once no clean-up of the account runs (at once when none does), so that whoever
    // was refused during a clean-up that keeps the account can try again.
    QCoro::Task<void> cleaned(std::string accountId);

private:
    template <class T>
    static QCoro::Task<T> runWithResult(PinOperationBarrier *barrier, std::string accountId,
        std::function<QCoro::Task<T>()> action, Cancel cancel)
    {
        auto result = std::make_shared<std::optional<T>>();
        const Body body = [action = std::move(action), result]() -> QCoro::Task<void> {
            auto value = co_await action();
            result->emplace(std::move(value));
        };
        co_await barrier->run(std::move(accountId), body, std::move(cancel));
        co_return std::move(**result);
    }

    struct Registration
    {
        std::string accountId;
        CloseCallback close;
        const void *owner = nullptr;
    };
    struct Operation;
    // Held only here: a release or a wait outliving the barrier finds it expired.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    std::map<std::string, std::uint64_t> m_generations;
    std::map<std::uint64_t, Registration> m_closers;
    std::map<std::uint64_t, std::shared_ptr<Operation>> m_operations;
    // Each running clean-up, fired when it ends.
    std::map<std::string, Completion> m_cleaning;
    std::uint64_t m_nextId = 1;
};

extern const state::Provider<PinOperationBarrier> pinOperationBarrierProvider;

} // namespace core::session
