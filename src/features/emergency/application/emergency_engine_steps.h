#pragma once

// Small pieces the key custody engines share: awaiting a step while keeping its failure, the
// process-wide queue per private-store entry, and the history key's liveness test.

#include "core/session/completion.h"

#include <exception>
#include <map>
#include <memory>
#include <qcoro/qcorotask.h>
#include <string>

namespace history {
class HistoryKey;
}
namespace pin {
class PinSession;
}
namespace core::session {
class PinOperationBarrier;
}

namespace emergency::steps {

// Awaits a step and keeps its failure instead of throwing. g++ 12 destroys locals of a loop twice
// when the loop's body catches around a suspension, so the round loops await through this.
inline QCoro::Task<void> caught(QCoro::Task<void> step, std::shared_ptr<std::exception_ptr> failure)
{
    try {
        co_await std::move(step);
    } catch (...) {
        *failure = std::current_exception();
    }
}

template <class E> bool isA(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const E &) {
        return true;
    } catch (...) {
        return false;
    }
}

// One chain of operations per key across all objects of a kind: each waits for the one queued
// before it, whether that one succeeded or failed.
class KeyedChain
{
public:
    // Waits for the previous operation of `key`; the returned ticket ends this one.
    struct Ticket
    {
        std::shared_ptr<core::session::Completion> previous;
        std::shared_ptr<core::session::Completion> mine;
    };
    Ticket enter(const std::string &key);
    void leave(const std::string &key, const Ticket &ticket);
    std::size_t size() const { return m_tails.size(); }

private:
    std::map<std::string, std::shared_ptr<core::session::Completion>> m_tails;
};

// The session, history key and barrier test every engine runs (any error counts as false): the
// session valid with an identity of its own account, a 32-byte local key that is not all zero,
// the history key of the same account with a live export, the barrier generation unchanged.
bool sessionCurrent(const pin::PinSession &session, const history::HistoryKey &historyKey,
    const core::session::PinOperationBarrier &barrier, std::uint64_t generation);
// A fresh export of the history key is 32 bytes and not all zero; wiped at once.
bool historyKeyLive(const history::HistoryKey &historyKey);
bool generationInRange(std::int64_t generation);

} // namespace emergency::steps
