#pragma once

// What the four-digit PIN path needs of the encrypted history. This area does not link the
// history: App fills the holder from it. By default there is no history: nothing is checked on
// the server through it and nothing is bound.

#include "core/crypto/secret_bytes.h"
#include "core/state/provider.h"
#include "features/pin/application/pin_configuration_service.h"

#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <string>

namespace core {
class KeyValueStore;
}

namespace pin {

class PinLegacyHistory
{
public:
    virtual ~PinLegacyHistory() = default;
    // Asks the server for its share of the history key with `proof` in "X-Pin-Proof" (none: the
    // request goes without it); the answer is the server's check of the proof, the share is not
    // used. A refused proof fails with the history's own message.
    virtual QCoro::Task<void> verify(std::optional<core::SecretBytes> proof) = 0;
    // When the account keeps its history key in a form not bound to a local key, opens it with
    // `proof` and `localKey`, which binds it to the local key. A history that was destroyed is
    // left to the history's own screen.
    virtual QCoro::Task<void> bind(
        std::optional<core::SecretBytes> proof, core::SecretBytes localKey)
        = 0;

    // The account's history key opened for a move to the six-digit PIN, held until `dispose`:
    // found in one of the forms a legacy device keeps, or, on the account's only device with no
    // trace of a key anywhere, created. Its binding wraps it for a new PIN configuration.
    // `current` runs after every wait and throws once the caller's attempt is cancelled: nothing
    // is then created on the server or stored here.
    struct Held
    {
        std::shared_ptr<PinHistoryBinding> binding;
        std::function<void()> dispose;
    };
    virtual QCoro::Task<Held> open(std::optional<core::SecretBytes> proof,
        core::SecretBytes localKey, std::function<void()> current)
        = 0;
};

using PinLegacyHistoryFactory = std::function<std::shared_ptr<PinLegacyHistory>(
    std::string accountId, std::string deviceSecret, std::shared_ptr<core::KeyValueStore> store)>;
extern const core::state::Provider<PinLegacyHistoryFactory> pinLegacyHistoryProvider;

} // namespace pin
