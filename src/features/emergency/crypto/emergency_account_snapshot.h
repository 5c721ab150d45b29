#pragma once

#include "core/crypto/secret_bytes.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <span>
#include <string>
#include <vector>

namespace history {
class HistoryCrypto;
class HistoryKey;
} // namespace history
namespace pin {
class PinSession;
}

namespace emergency {

class EmergencyOwnKeys;
class EmergencySharedKeys;

// The opened, root-verified content of a copy of the shared account store. Its owner disposes
// it; the getters hand out copies that their readers wipe.
class VerifiedEmergencyAccountSnapshot
{
public:
    VerifiedEmergencyAccountSnapshot(std::shared_ptr<EmergencySharedKeys> sharedKeys,
        core::SecretBytes peerTrust, core::SecretBytes receiverState, std::int64_t generation,
        std::int64_t version, std::string rootPublicKey, std::string digest);
    ~VerifiedEmergencyAccountSnapshot();
    VerifiedEmergencyAccountSnapshot(const VerifiedEmergencyAccountSnapshot &) = delete;
    VerifiedEmergencyAccountSnapshot &operator=(const VerifiedEmergencyAccountSnapshot &) = delete;

    const std::shared_ptr<EmergencySharedKeys> &sharedKeys() const { return m_sharedKeys; }
    core::SecretBytes peerTrust() const { return m_peerTrust.copy(); }
    core::SecretBytes receiverState() const { return m_receiverState.copy(); }
    std::int64_t generation() const { return m_generation; }
    std::int64_t version() const { return m_version; }
    const std::string &rootPublicKey() const { return m_rootPublicKey; }
    // Base64 of the unkeyed BLAKE2b-256 of the whole plaintext, signature included.
    const std::string &digest() const { return m_digest; }
    bool disposed() const { return m_disposed; }
    // Once: disposes the shared keys and zeroes both byte fields.
    void dispose();

private:
    std::shared_ptr<EmergencySharedKeys> m_sharedKeys;
    core::SecretBytes m_peerTrust;
    core::SecretBytes m_receiverState;
    std::int64_t m_generation;
    std::int64_t m_version;
    std::string m_rootPublicKey;
    std::string m_digest;
    bool m_disposed = false;
};

// Seals and opens copies of the shared emergency account store: the body signed by the
// account's root, sealed under a key derived from the history key for its generation, with the
// account, generation and version as associated data. Stateless; never talks to the server.
// Every refusal is EmergencyAccountSnapshotFailure, whatever its cause. Seal and open do all
// their work at once: nothing in them waits.
class EmergencyAccountSnapshot
{
public:
    static QCoro::Task<std::shared_ptr<EmergencyAccountSnapshot>> create();

    // The copy's Base64 text for `version`; `receiverState` none or empty gives format 1.
    std::string seal(const std::function<bool()> &current, const history::HistoryKey &historyKey,
        std::span<const std::uint8_t> peerTrust,
        std::optional<std::span<const std::uint8_t>> receiverState,
        const std::shared_ptr<pin::PinSession> &session, const EmergencySharedKeys &sharedKeys,
        std::int64_t version) const;
    // Only a copy sealed for this account, generation and version whose root seed yields
    // `rootPublicKey` (Base64) and whose signature holds under it.
    std::unique_ptr<VerifiedEmergencyAccountSnapshot> open(const std::string &ciphertext,
        const std::function<bool()> &current, const history::HistoryKey &historyKey,
        const std::string &rootPublicKey, const std::shared_ptr<pin::PinSession> &session,
        std::int64_t version) const;

    EmergencyAccountSnapshot(
        std::shared_ptr<history::HistoryCrypto> crypto, std::shared_ptr<EmergencyOwnKeys> keys);

private:
    std::shared_ptr<history::HistoryCrypto> m_crypto;
    std::shared_ptr<EmergencyOwnKeys> m_keys;
};

} // namespace emergency
