#pragma once

// Before anything reads account data, a throw-away entry is written, read back and deleted in
// the keychain. A keychain that fails here would otherwise look like a missing account and
// invite a fresh registration over the real one.

#include "core/id/uuid.h"
#include "keychain_probe_failure.h"

#include <exception>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>
#include <string>

namespace app {

// Turns a store's error into one of the failures; never throws.
using KeychainClassifier = std::function<KeychainProbeFailure(std::exception_ptr)>;

inline constexpr const char *kKeychainProbePrefix = "zemaro.keychain_probe.v1.";

// One probe round on `store` (read/write/remove by key, as the key-value stores have). Never
// fails: every error is classified. A new key and value for every round, so a round never
// meets an entry an earlier one left behind.
template <typename Store>
QCoro::Task<std::optional<KeychainProbeFailure>> verifyKeychain(
    Store &store, KeychainClassifier classify)
{
    const std::string key = kKeychainProbePrefix + core::Uuid::generate().toString();
    const std::string value = core::Uuid::generate().toString();
    std::optional<KeychainProbeFailure> result;
    try {
        co_await store.write(key, value);
        const std::optional<std::string> back = co_await store.read(key);
        if (back != value)
            result = KeychainProbeFailure::Unavailable;
    } catch (...) {
        result = classify(std::current_exception());
    }
    // Clean up whatever happened above; the first failure found is the one reported.
    try {
        co_await store.remove(key);
        const std::optional<std::string> left = co_await store.read(key);
        if (left && !result)
            result = KeychainProbeFailure::Unavailable;
    } catch (...) {
        if (!result)
            result = classify(std::current_exception());
    }
    co_return result;
}

} // namespace app
