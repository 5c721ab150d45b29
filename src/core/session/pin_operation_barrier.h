#pragma once

#include "core/state/provider.h"

#include <cstdint>
#include <functional>
#include <map>
#include <qcoro/qcorotask.h>
#include <set>
#include <string>

namespace core::session {

// The process-wide, per-account registry that keeps an account's key material from being used
// while it is removed. Stores that hold keys of an account register a close callback; a
// clean-up raises the account's generation (so long operations that started before it drop
// their results), closes every registered store, and only then runs its body. At most one
// clean-up per account runs at a time.
//
// Protected operations (cancelled and awaited before the body runs) arrive with the PIN lock;
// until then nothing registers one.
class PinOperationBarrier
{
public:
    using CloseCallback = std::function<QCoro::Task<void>()>;
    using Body = std::function<QCoro::Task<void>()>;

    // Returns the id that unregisters it.
    std::uint64_t registerClose(const std::string &accountId, CloseCallback close);
    void unregisterClose(std::uint64_t id);

    std::uint64_t generation(const std::string &accountId) const;
    bool isCleaning(const std::string &accountId) const { return m_cleaning.count(accountId) > 0; }

    // Fails at once with PinProtocolFailure "cancelled" while a clean-up of the same account
    // runs. The account stays marked until the body ends, whether it succeeds or fails.
    QCoro::Task<void> cleanup(std::string accountId, Body body);

private:
    struct Registration
    {
        std::string accountId;
        CloseCallback close;
    };
    std::map<std::string, std::uint64_t> m_generations;
    std::map<std::uint64_t, Registration> m_closers;
    std::set<std::string> m_cleaning;
    std::uint64_t m_nextId = 1;
};

extern const state::Provider<PinOperationBarrier> pinOperationBarrierProvider;

} // namespace core::session
