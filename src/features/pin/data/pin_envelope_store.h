#pragma once

// The device's local key in the keychain, sealed once per PIN slot under a key derived from the
// OPAQUE export key of that PIN: an active entry and a staged one beside it while a new
// configuration waits for its first unlock.

#include "core/crypto/secret_bytes.h"
#include "features/pin/domain/pin_identity.h"

#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <string>
#include <vector>

namespace core {
class KeyValueStore;
}

namespace pin {

struct PinEnvelopeOpened
{
    core::SecretBytes localKey;
    int slot = 0; // 0 normal PIN, 1 panic PIN
};

struct PinEnvelopeRecord
{
    PinEnvelopeIdentity identity;
    std::vector<std::uint8_t> normal; // 72 bytes
    std::optional<std::vector<std::uint8_t>> panic; // 72 bytes

    // The one slot this export key opens, or none.
    std::optional<PinEnvelopeOpened> open(const core::SecretBytes &exportKey) const;
    std::string serialize() const;
};

struct PinEnvelopeSelection
{
    PinEnvelopeRecord record;
    bool staged = false;
};

class PinEnvelopeStore
{
public:
    PinEnvelopeStore(
        std::shared_ptr<core::KeyValueStore> store, std::string accountId, std::string deviceId);

    static std::string activeKey(const std::string &accountId, const std::string &deviceId);
    static std::string stagedKey(const std::string &accountId, const std::string &deviceId);
    static std::string slotLabel(const PinEnvelopeIdentity &identity, int slot);

    QCoro::Task<std::optional<PinEnvelopeRecord>> readActive(PinEnvelopeIdentity identity) const;
    QCoro::Task<std::optional<PinEnvelopeRecord>> readStaged(PinEnvelopeIdentity identity) const;
    QCoro::Task<std::optional<PinEnvelopeSelection>> readForUnlock(
        PinEnvelopeIdentity identity) const;
    QCoro::Task<void> promote(PinEnvelopeIdentity identity) const;

    PinEnvelopeRecord create(const PinEnvelopeIdentity &identity, const core::SecretBytes &localKey,
        const core::SecretBytes &normalExport, const core::SecretBytes *panicExport) const;
    QCoro::Task<void> stage(PinEnvelopeRecord record, core::SecretBytes localKey,
        core::SecretBytes normalExport, std::optional<core::SecretBytes> panicExport) const;

private:
    void checkIdentity(const PinEnvelopeIdentity &identity) const;
    QCoro::Task<std::optional<PinEnvelopeRecord>> read(
        std::string name, PinEnvelopeIdentity identity, bool allowOlder, bool allowNewer) const;
    QCoro::Task<void> deleteStaged() const;

    std::shared_ptr<core::KeyValueStore> m_store;
    std::string m_accountId;
    std::string m_deviceId;
};

} // namespace pin
