#pragma once

#include "api/model/emergency_material.h"
#include "core/crypto/secret_bytes.h"
#include "core/failure/failure.h"
#include "core/time/utc_time.h"

#include <functional>
#include <memory>
#include <qcoro/qcorotask.h>
#include <string>

namespace core {
class KeyValueStore;
namespace session {
class PinOperationBarrier;
}
} // namespace core
namespace pin {
struct PinProtocolAttempt;
}

namespace emergency {

class EmergencyAttemptGateway;

// Why a panic unlock's material could not be built, as a diagnostics wire code. It never
// reaches a screen (the unlock goes on silently), so it carries no user text and no detail.
class EmergencyMaterialFailure : public core::Failure
{
public:
    explicit EmergencyMaterialFailure(std::string wireCode)
        : core::Failure({}, std::move(wireCode))
    { }
};

// Builds the alert material of a panic unlock: reserves one pre-key per recipient for the
// attempt, checks the server's settings against the keys this device holds, encrypts one Signal
// PreKey message per recipient from a fresh throw-away identity, and signs a manifest binding
// them to the attempt. Keeps no state between builds; every failure is EmergencyMaterialFailure.
class EmergencyMaterialBuilder
{
public:
    using Current = std::function<bool()>;
    using Clock = std::function<core::UtcTime()>;
    static constexpr std::size_t kMaxPacket = 65536;

    EmergencyMaterialBuilder(std::shared_ptr<core::KeyValueStore> keychain,
        core::session::PinOperationBarrier &barrier,
        std::shared_ptr<EmergencyAttemptGateway> preKeys, std::string accountId,
        std::string deviceId, Current current, Clock clock);

    // `localKey`: the candidate key the panic slot opened; only copies are passed on.
    QCoro::Task<api::EmergencyMaterial> build(
        pin::PinProtocolAttempt attempt, core::SecretBytes localKey) const;

    struct Parts;

private:
    std::shared_ptr<const Parts> m_parts;
};

} // namespace emergency
