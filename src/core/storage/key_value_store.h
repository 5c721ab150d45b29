#pragma once

// The one asynchronous store of small texts by key that every record of the application uses
// (the account, keys, settings). Implementations hold no cache; callers that need a
// read-modify-write sequence serialise it themselves.

#include <optional>
#include <qcoro/qcorotask.h>
#include <string>

namespace core {

class KeyValueStore
{
public:
    virtual ~KeyValueStore() = default;

    // The value under `key`, or nullopt when the key holds nothing (never an empty text for
    // "nothing").
    virtual QCoro::Task<std::optional<std::string>> read(std::string key) = 0;
    // Stores `value` under `key`, replacing what was there.
    virtual QCoro::Task<void> write(std::string key, std::string value) = 0;
    // Completes when the key holds nothing; removing an absent key succeeds.
    virtual QCoro::Task<void> remove(std::string key) = 0;
};

} // namespace core
