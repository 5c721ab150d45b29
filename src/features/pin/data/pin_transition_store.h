#pragma once

// The local key sealed under a configuration's removal key, written before a device's protection
// is switched on the server, so that an interruption between the server's switch and the local
// one cannot lose the key.

#include "core/crypto/secret_bytes.h"
#include "features/pin/domain/pin_identity.h"

#include <memory>
#include <qcoro/qcorotask.h>
#include <string>

namespace core {
class KeyValueStore;
}

namespace pin {

class PinTransitionStore
{
public:
    PinTransitionStore(
        std::shared_ptr<core::KeyValueStore> store, std::string accountId, std::string deviceId);

    std::string name() const;
    // Every failure: PinProtocolFailure "recoveryIncomplete".
    QCoro::Task<void> stage(PinEnvelopeIdentity identity, core::SecretBytes localKey,
        core::SecretBytes removalKey) const;
    QCoro::Task<core::SecretBytes> open(
        PinEnvelopeIdentity identity, core::SecretBytes removalKey) const;

private:
    void check(const PinEnvelopeIdentity &identity, const core::SecretBytes &localKey,
        const core::SecretBytes &removalKey) const;
    std::string context(const PinEnvelopeIdentity &identity) const;

    std::shared_ptr<core::KeyValueStore> m_store;
    std::string m_accountId;
    std::string m_deviceId;
};

} // namespace pin
