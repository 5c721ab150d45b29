#pragma once

#include "core/crypto/secret_bytes.h"
#include "features/emergency/domain/emergency_statements.h"

#include <cstdint>
#include <map>
#include <memory>
#include <qcoro/qcorotask.h>
#include <string>

namespace emergency {

class EmergencyOwnMaterial;
class EmergencySharedKeys;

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

    // `Store` is the opened shared account store (VerifiedEmergencyAccountSnapshot); only its
    // disposed flag, shared keys, receiver state and root key are read.
    template <class Store>
    static QCoro::Task<Declarations> verify(
        const Store &store, const EmergencyOwnMaterial &material)
    {
        // Nothing here waits, so the references stay valid throughout.
        co_return verifyParts(store.disposed(), store.sharedKeys(), store.receiverState(),
            store.rootPublicKey(), material);
    }

    static Declarations verifyParts(bool storeDisposed,
        const std::shared_ptr<EmergencySharedKeys> &shared, core::SecretBytes receiverState,
        const std::string &rootPublicKey, const EmergencyOwnMaterial &material);
};

} // namespace emergency
