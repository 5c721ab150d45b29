#pragma once

#include "features/emergency/trust/pinned_emergency_identity.h"

#include <memory>
#include <qcoro/qcorotask.h>
#include <string>

namespace emergency {

// The pure rules by which a device accepts identity declarations and device certificates: trust
// on first use, a root that never changes, versions and serials that only grow. Failures are
// EmergencyFormatError "Не подтверждены аварийные ключи." (or the identifier message).
class EmergencyKeyTrust
{
public:
    static QCoro::Task<std::shared_ptr<EmergencyKeyTrust>> create();
    static std::shared_ptr<EmergencyKeyTrust> instance();

    // For a declaration that came over a channel that already authenticates its sender.
    // Returns `previous` itself when the declaration is identical to it.
    PinnedIdentityPtr acceptAuthenticatedDeclaration(
        const EmergencyIdentityDeclaration &declaration, const std::string &expectedAccountId,
        const PinnedIdentityPtr &previous = nullptr) const;
    // Only a valid declaration identical to the pinned one passes.
    void verifyDiscoveredIdentity(const EmergencyIdentityDeclaration &declaration,
        const PinnedEmergencyIdentity &pinned) const;
    // Returns `previous` itself when the certificate is identical to it.
    VerifiedCertificatePtr verifyDeviceCertificate(const EmergencyDeviceKeyCertificate &certificate,
        const std::string &expectedDeviceId, const PinnedEmergencyIdentity &pinned,
        const VerifiedCertificatePtr &previous = nullptr) const;

    // The declaration rules alone: structure, statement, signature and a usable identity key.
    static void checkDeclaration(const EmergencyIdentityDeclaration &declaration);

    struct Token
    {
    };
    explicit EmergencyKeyTrust(Token) { }
};

} // namespace emergency
