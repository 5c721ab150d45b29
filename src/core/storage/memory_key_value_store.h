#pragma once

#include "core/storage/key_value_store.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace core {

// A KeyValueStore in memory, for tests: the keychain's contract without the keychain, plus
// faults on demand. Every operation completes on a later turn of the event loop, as the
// keychain's do, so callers that forget to await are caught.
class MemoryKeyValueStore final : public KeyValueStore
{
public:
    enum class Operation { Read, Write, Remove };
    enum class Fault {
        Fail, // the call fails with KeychainFailure
        Lose, // a write or removal reports success and changes nothing
        Absent, // a read answers "nothing stored" whatever is stored
    };

    struct Call
    {
        Operation operation;
        std::string key;
        bool operator==(const Call &) const = default;
    };

    QCoro::Task<std::optional<std::string>> read(std::string key) override;
    QCoro::Task<void> write(std::string key, std::string value) override;
    QCoro::Task<void> remove(std::string key) override;

    // The `nth` next call of `operation` (1 = the very next; counted over the calls whose key
    // matches `key`, or over all when it is empty) meets `fault`. Several faults may wait.
    void inject(Operation operation, Fault fault, int nth = 1, std::string key = {});
    // Every call of `operation` on `key` meets `fault` until cleared.
    void injectAlways(Operation operation, Fault fault, std::string key);
    void clearFaults();

    // Direct access that bypasses faults and the call log.
    std::optional<std::string> peek(const std::string &key) const;
    void put(const std::string &key, std::string value) { m_entries[key] = std::move(value); }
    const std::map<std::string, std::string> &entries() const { return m_entries; }

    const std::vector<Call> &calls() const { return m_calls; }
    std::vector<std::string> keysOf(Operation operation) const;
    void clearCalls() { m_calls.clear(); }

private:
    struct Pending
    {
        Operation operation;
        Fault fault;
        int remaining;
        std::string key;
        bool always = false;
    };
    std::optional<Fault> take(Operation operation, const std::string &key);
    QCoro::Task<void> laterTurn() const;

    std::map<std::string, std::string> m_entries;
    std::vector<Pending> m_faults;
    std::vector<Call> m_calls;
};

} // namespace core
