#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>
#include <string>
#include <vector>

namespace emergency {

// How many of an account's published pre-keys the server still holds, for the recipient key
// version it serves.
struct EmergencyPreKeyReadiness
{
    std::int64_t keyVersion = 0; // at least 0
    std::int64_t availableKeys = 0; // 0 to 256

    bool operator==(const EmergencyPreKeyReadiness &) const = default;
};

// One public bundle offered under its key id.
struct EmergencyPublicPreKey
{
    std::int64_t keyId = 0;
    nlohmann::json bundle;

    bool operator==(const EmergencyPublicPreKey &) const = default;
};

// The pre-key pool endpoints as the receiver pool uses them. Implemented by EmergencyPreKeysApi;
// the settings editor and tests stand in for it.
class EmergencyPreKeysGateway
{
public:
    virtual ~EmergencyPreKeysGateway() = default;

    // `storeVersion`: the shared store copy read before the keys were chosen.
    virtual QCoro::Task<> publish(
        std::int64_t keyVersion, std::int64_t storeVersion, std::vector<EmergencyPublicPreKey> keys)
        = 0;
    virtual QCoro::Task<EmergencyPreKeyReadiness> readiness(std::string accountId) = 0;
};

// The preparation of a PIN attempt's alert, as the material builder uses it. Implemented by
// EmergencyPreKeysApi; tests stand in for it.
class EmergencyAttemptGateway
{
public:
    virtual ~EmergencyAttemptGateway() = default;

    // The answer object once its envelope passed ("ok" true, no error flags).
    virtual QCoro::Task<nlohmann::json> prepareAnswer(std::string attemptId) = 0;
};

} // namespace emergency
