/*
 * Builds one queue per key from a chain of completions: tails() keeps the newest, and a caller
 * whose token does not hold the key waits for the one it replaced. With A running, B waits for A
 * and C for B.
 */
#include "features/pin/application/pin_transition_lock.h"

#include "core/session/completion.h"

namespace pin {

namespace {

std::map<std::string, std::shared_ptr<core::session::Completion>> &tails()
{
    static std::map<std::string, std::shared_ptr<core::session::Completion>> table;
    return table;
}

} // namespace

bool PinTransitionToken::holds(const std::string &key) const
{
    const auto found = m_leases.find(key);
    return found != m_leases.end() && *found->second;
}

QCoro::Task<void> PinTransitionLock::run(
    std::string accountId, std::string deviceId, PinTransitionToken token, Action action)
{
    const std::string key = accountId + "/" + deviceId;
    if (token.holds(key)) {
        co_await action(std::move(token));
        co_return;
    }
    // Nothing suspends between reading the old tail and setting the new one, which keeps arrival
    // order.
    const auto previous = tails()[key];
    const auto mine = std::make_shared<core::session::Completion>();
    tails()[key] = mine;
    if (previous)
        co_await *previous;
    const auto lease = std::make_shared<bool>(true);
    PinTransitionToken held = token;
    held.m_leases[key] = lease;
    std::exception_ptr failure;
    try {
        co_await action(std::move(held));
    } catch (...) {
        // Kept until the next waiter is released, so a failed action cannot block the queue.
        failure = std::current_exception();
    }
    *lease = false; // work the holder started and left running no longer holds the lock
    mine->fire();
    const auto found = tails().find(key);
    // A later caller may have replaced the tail; erasing that one would let a newcomer start too
    // early.
    if (found != tails().end() && found->second == mine)
        tails().erase(found);
    if (failure)
        std::rethrow_exception(failure);
}

} // namespace pin
