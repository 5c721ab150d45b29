#pragma once

#include "features/emergency/domain/emergency_statements.h"

#include <cstdint>
#include <optional>
#include <qcoro/qcorotask.h>
#include <string>

namespace emergency {

// The identity and device-key endpoints as the key custody engines use them. Implemented by
// EmergencyKeysApi; tests and adapters stand in for it.
class EmergencyKeysGateway
{
public:
    virtual ~EmergencyKeysGateway() = default;

    // The account's published declaration (own or a contact's), none when nothing is published.
    virtual QCoro::Task<std::optional<EmergencyIdentityDeclaration>> identity(std::string accountId)
        = 0;
    // The expected versions are those of the declaration the write replaces (0 and 0 for none).
    virtual QCoro::Task<EmergencyIdentityDeclaration> publishIdentity(
        EmergencyIdentityDeclaration declaration, std::int64_t expectedRecipientKeyVersion,
        std::int64_t expectedRootVersion)
        = 0;
    virtual QCoro::Task<> publishDevice(EmergencyDeviceKeyCertificate certificate) = 0;
};

} // namespace emergency
