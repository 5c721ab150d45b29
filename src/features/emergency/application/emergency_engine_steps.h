#pragma once

// Small pieces the key custody engines share: awaiting a step while keeping its failure, the
// process-wide queue per private-store entry, and the history key's liveness test.

#include "core/failure/caught.h"
#include "core/session/completion.h"

#include <exception>
#include <functional>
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

using core::caught;
using core::isA;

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
// The creator's own test (none: always) and then sessionCurrent; an error in either is false.
bool engineCurrent(const std::function<bool()> &creator, const pin::PinSession &session,
    const history::HistoryKey &historyKey, const core::session::PinOperationBarrier &barrier,
    std::uint64_t generation);
// A fresh export of the history key is 32 bytes and not all zero; wiped at once.
bool historyKeyLive(const history::HistoryKey &historyKey);
bool generationInRange(std::int64_t generation);

} // namespace emergency::steps
