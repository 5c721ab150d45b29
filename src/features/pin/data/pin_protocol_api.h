#pragma once

// The device-PIN protocol client: status, the device list questions, the three attempt steps
// and the PIN session's renewal and close. Adds the bearer header, retries a transient failure
// once, checks every answer strictly and maps every outcome to a PinProtocolFailure.

#include "api/model/emergency_material.h"
#include "features/pin/data/pin_protocol_types.h"

#include <memory>
#include <qcoro/qcorotask.h>
#include <string>

namespace core {
class HttpClient;
}

namespace pin {

class PinProtocolApi
{
public:
    PinProtocolApi(
        std::shared_ptr<core::HttpClient> client, std::string deviceSecret, WallClock clock = {});

    QCoro::Task<PinProtocolStatus> status() const;
    QCoro::Task<std::string> currentDevice() const;
    QCoro::Task<bool> soleDevice() const;
    QCoro::Task<PinProtocolAttempt> prepare(std::int64_t expectedRevision) const;
    QCoro::Task<PinProtocolChallenge> begin(
        PinProtocolAttempt attempt, core::SecretBytes loginRequest) const;
    QCoro::Task<PinProtocolAccess> finish(PinProtocolAttempt attempt, core::SecretBytes message,
        api::EmergencyMaterial material) const;
    QCoro::Task<PinProtocolAccess> renew(core::SecretBytes grant) const;
    QCoro::Task<void> close(core::SecretBytes grant) const;
    static api::EmergencyMaterial emptyMaterial();

    core::UtcTime now() const { return m_clock(); }

private:
    std::shared_ptr<core::HttpClient> m_client;
    std::string m_deviceSecret;
    WallClock m_clock;
};

} // namespace pin
