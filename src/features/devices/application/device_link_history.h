#pragma once

// The received history key against this device's PIN records, before any account is stored:
// every history client here carries the payload's own device secret (and a new unlock's grant),
// never the active account's, because the new device has none yet.

#include "core/crypto/secret_bytes.h"
#include "features/history/application/pin_access.h"
#include "features/pin/application/pin_configuration_service.h"
#include "features/pin/application/pin_protocol_recovery.h"
#include "features/pin/data/pin_protocol_types.h"

#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <string>

namespace core {
class HttpClient;
class KeyValueStore;
} // namespace core
namespace history {
class HistoryKey;
}

namespace devices {

struct DeviceLinkHistory
{
    std::shared_ptr<core::HttpClient> client;
    std::string accountId;
    std::string deviceSecret;
    std::shared_ptr<core::KeyValueStore> store;
    history::PinLocalRecordsFactory pinRecords; // empty: no PIN records to keep in step
    // False once the enrollment is cancelled: no history request goes out after that.
    std::function<bool()> alive;

    // Wraps `open` for a new PIN revision and opens it again under the new credential.
    std::shared_ptr<pin::PinHistoryBinding> binding(
        std::shared_ptr<history::HistoryKey> open) const;
    // Opens and disposes the stored key (the PIN lock's recovery and unprotected mode).
    pin::PinHistoryOpener opener() const;
    // The stored key, unlocked the regular way; the caller disposes it.
    QCoro::Task<std::shared_ptr<history::HistoryKey>> unlock(pin::PinEnvelopeIdentity identity,
        core::SecretBytes localKey, std::optional<pin::PinProtocolAccess> access) const;
};

} // namespace devices
