#pragma once

// The accepted forms of the root-signed statements. Rule calls hand back the very object they
// were given as `previous` when nothing changed, so holders compare these by pointer.

#include "features/emergency/domain/emergency_statements.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>

namespace emergency {

struct PinnedEmergencyIdentity
{
    EmergencyIdentityDeclaration declaration;
};
using PinnedIdentityPtr = std::shared_ptr<const PinnedEmergencyIdentity>;

struct VerifiedEmergencyDeviceCertificate
{
    std::string accountId;
    std::string rootPublicKey;
    EmergencyDeviceKeyCertificate certificate;

    // The device's Ed25519 verification key.
    std::array<std::uint8_t, 32> publicKey() const;
};
using VerifiedCertificatePtr = std::shared_ptr<const VerifiedEmergencyDeviceCertificate>;

} // namespace emergency
