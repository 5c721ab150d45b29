/*
 * Answers reads, writes and removals from a map in memory, with faults mixed in on request. Each
 * asynchronous operation first goes through take, which logs the call and settles which fault it
 * meets, then waits for a later turn of the event loop, and only then throws, skips or touches the
 * map. Log order and faults therefore follow the order in which calls start, while a read sees the
 * entries as they are when it resumes.
 */
#include "core/storage/memory_key_value_store.h"

#include "core/storage/keychain_failure.h"

#include <QTimer>
#include <algorithm>
#include <qcoro/qcorotimer.h>

namespace core {

namespace {

// A keychain status that is no missing backend ("other error"), so failures look like real ones.
constexpr int kInjectedStatus = 7;

} // namespace

QCoro::Task<void> MemoryKeyValueStore::laterTurn() const
{
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(0);
    co_await timer;
}

std::optional<MemoryKeyValueStore::Fault> MemoryKeyValueStore::take(
    Operation operation, const std::string &key)
{
    m_calls.push_back({operation, key});
    std::optional<Fault> hit;
    // The scan goes on after a hit, so every matching countdown sees this call and the earliest
    // injected fault wins. With read faults at nth 1 and 2, the first read drops them to 0 and 1
    // and meets the first; the second read meets the other.
    for (auto it = m_faults.begin(); it != m_faults.end();) {
        if (it->operation != operation || (!it->key.empty() && it->key != key)) {
            ++it;
            continue;
        }
        if (it->always) {
            hit = hit ? hit : it->fault;
            ++it;
            continue;
        }
        if (--it->remaining == 0) {
            hit = hit ? hit : it->fault;
            it = m_faults.erase(it);
            continue;
        }
        ++it;
    }
    return hit;
}

QCoro::Task<std::optional<std::string>> MemoryKeyValueStore::read(std::string key)
{
    const auto fault = take(Operation::Read, key);
    co_await laterTurn();
    if (fault == Fault::Fail)
        throw KeychainFailure(kInjectedStatus, "read: injected failure");
    if (fault == Fault::Absent)
        co_return std::nullopt;
    co_return peek(key);
}

QCoro::Task<void> MemoryKeyValueStore::write(std::string key, std::string value)
{
    const auto fault = take(Operation::Write, key);
    co_await laterTurn();
    if (fault == Fault::Fail)
        throw KeychainFailure(kInjectedStatus, "write: injected failure");
    // Absent does not apply to writes: the value is stored as if there were no fault.
    if (fault != Fault::Lose)
        m_entries[key] = std::move(value);
}

QCoro::Task<void> MemoryKeyValueStore::remove(std::string key)
{
    const auto fault = take(Operation::Remove, key);
    co_await laterTurn();
    if (fault == Fault::Fail)
        throw KeychainFailure(kInjectedStatus, "delete: injected failure");
    if (fault != Fault::Lose)
        m_entries.erase(key);
}

void MemoryKeyValueStore::inject(Operation operation, Fault fault, int nth, std::string key)
{
    // A count of 0 would drop to -1 and never equal zero in take, so anything below 1 means the
    // next call.
    m_faults.push_back({operation, fault, std::max(nth, 1), std::move(key)});
}

void MemoryKeyValueStore::injectAlways(Operation operation, Fault fault, std::string key)
{
    m_faults.push_back({operation, fault, 0, std::move(key), true});
}

void MemoryKeyValueStore::clearFaults()
{
    m_faults.clear();
}

std::optional<std::string> MemoryKeyValueStore::peek(const std::string &key) const
{
    const auto found = m_entries.find(key);
    if (found == m_entries.end())
        return std::nullopt;
    return found->second;
}

std::vector<std::string> MemoryKeyValueStore::keysOf(Operation operation) const
{
    std::vector<std::string> keys;
    for (const auto &call : m_calls) {
        if (call.operation == operation)
            keys.push_back(call.key);
    }
    return keys;
}

} // namespace core
