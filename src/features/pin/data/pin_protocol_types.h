#pragma once

// The values the device-PIN protocol client hands to the rest of the PIN lock.

#include "core/crypto/secret_bytes.h"
#include "core/time/utc_time.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace pin {

using WallClock = std::function<core::UtcTime()>;

inline core::UtcTime addSeconds(core::UtcTime time, std::int64_t seconds)
{
    return core::UtcTime::fromMicroseconds(time.microsecondsSinceEpoch() + seconds * 1'000'000);
}

struct PinProtocolStatus
{
    std::int64_t revision = 0;
    bool configured = false;
    bool migrationRequired = false;
    std::optional<core::UtcTime> lockedUntil;
};

// A server grant and its expiry, never more than 300 seconds after it was accepted.
struct PinProtocolAccess
{
    core::SecretBytes grant;
    core::UtcTime expiresAt;
    void dispose() { grant.clear(); }
    PinProtocolAccess copy() const { return {grant.copy(), expiresAt}; }
};

struct PinProtocolAttempt
{
    std::string attemptId;
    std::string credentialId;
    std::int64_t revision = 0;
    core::UtcTime expiresAt;
};

struct PinProtocolChallenge
{
    std::string context;
    std::vector<core::SecretBytes> responses; // normal, then panic; 320 bytes each
};

} // namespace pin
