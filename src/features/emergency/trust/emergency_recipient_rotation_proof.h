#pragma once

#include "features/emergency/domain/emergency_statements.h"

#include <cstdint>
#include <map>
#include <memory>
#include <qcoro/qcorotask.h>

namespace emergency {

class EmergencyOwnMaterial;
class VerifiedEmergencyAccountSnapshot;

// Proof that the shared store's active recipient key continues this device's own chain: every
// version from the material's to the store's is a valid pair under the same root, each with its
// own identity key. Throws EmergencyFormatError
// "Не подтверждён непрерывный архив получательских ключей.".
class EmergencyRecipientRotationProof
{
public:
    using Declarations
        = std::shared_ptr<const std::map<std::int64_t, EmergencyIdentityDeclaration>>;

    static constexpr std::int64_t kMaxVersions = 256;

    static QCoro::Task<Declarations> verify(
        const VerifiedEmergencyAccountSnapshot &store, const EmergencyOwnMaterial &material);
};

} // namespace emergency
