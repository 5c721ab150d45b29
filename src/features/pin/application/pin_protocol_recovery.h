#pragma once

// Completes an interrupted PIN transition after a successful login: opens the history key under
// the new identity, promotes a staged envelope, deletes the records of earlier protection
// schemes and prunes older cleanup scopes.

#include "core/crypto/secret_bytes.h"
#include "features/pin/data/pin_protocol_types.h"
#include "features/pin/domain/pin_identity.h"

#include <functional>
#include <memory>
#include <qcoro/qcorotask.h>

namespace core {
class KeyValueStore;
}

namespace pin {

// What the recovery asks of the encrypted history: open the account's history key in PIN-protocol
// mode for this identity and local key, through a history client that sends this grant, and
// dispose it at once. Every failure is thrown as it came, a destroyed history as its own
// HistoryFailure.
enum class PinHistoryOpen { Opened };
using PinHistoryOpener = std::function<QCoro::Task<PinHistoryOpen>(
    PinEnvelopeIdentity identity, core::SecretBytes localKey, PinProtocolAccess access)>;

class PinProtocolRecovery
{
public:
    PinProtocolRecovery(std::shared_ptr<core::KeyValueStore> store, PinHistoryOpener openHistory);

    // `check` throws once the unlock is no longer current; it runs before and after every wait.
    QCoro::Task<void> complete(PinEnvelopeIdentity identity, core::SecretBytes localKey,
        PinProtocolAccess access, std::function<void()> check) const;

private:
    std::shared_ptr<core::KeyValueStore> m_store;
    PinHistoryOpener m_openHistory;
};

} // namespace pin
