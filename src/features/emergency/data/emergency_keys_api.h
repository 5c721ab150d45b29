#pragma once

#include "features/emergency/data/emergency_keys_gateway.h"

#include <memory>
#include <string>

namespace core {
class HttpClient;
}
namespace pin {
class PinSession;
}

namespace emergency {

// The identity and device-key endpoints for the active account: the device secret and the PIN
// session's grant as credentials, every answer checked twice (its raw body by a response
// interceptor of the shared client before records are built, then the records), and every
// failure an EmergencyKeysFailure. Building it does no I/O; calls may outlive the object.
class EmergencyKeysApi final : public EmergencyKeysGateway
{
public:
    EmergencyKeysApi(std::shared_ptr<core::HttpClient> client, std::string deviceSecret,
        std::shared_ptr<pin::PinSession> session);
    ~EmergencyKeysApi() override;

    QCoro::Task<std::optional<EmergencyIdentityDeclaration>> identity(
        std::string accountId) override;
    QCoro::Task<EmergencyIdentityDeclaration> publishIdentity(
        EmergencyIdentityDeclaration declaration, std::int64_t expectedRecipientKeyVersion,
        std::int64_t expectedRootVersion) override;
    QCoro::Task<> publishDevice(EmergencyDeviceKeyCertificate certificate) override;
    // One certificate of a device of the own account, none when that serial was never published.
    QCoro::Task<std::optional<EmergencyDeviceKeyCertificate>> resolve(
        std::string deviceId, std::int64_t serial);

    struct Parts;

private:
    std::shared_ptr<const Parts> m_parts;
};

} // namespace emergency
