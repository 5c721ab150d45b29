#pragma once

// The account's history key on this device: sealed under a wrap key derived from a device half in
// the keychain and the server's share of the key's generation, bound in addition to the PIN
// lock's local key (mode 3) or to the local key and the PIN protection's identity (mode 4).
// Unlocks the stored key, creates the first one and imports one received from another device.
// A new history replaces one the server still holds only on the account's sole device.

#include "core/crypto/secret_bytes.h"
#include "core/session/account_cleanup_steps.h"
#include "core/storage/key_value_store.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <string>

namespace history {

class HistoryCrypto;
class HistoryGateway;
class HistoryKey;
class PinLocalRecords;
struct HistoryShare;
using core::session::PinEnvelopeIdentity;

class HistoryKeys
{
public:
    // Yes, no, or nothing (counts as no): may a new history replace the server's?
    using NewHistoryCheck = std::function<QCoro::Task<std::optional<bool>>()>;

    struct Options
    {
        // Buffers of the builder, read at every use; a wiped one counts as a locked session.
        std::shared_ptr<const core::SecretBytes> pinProof;
        std::shared_ptr<const core::SecretBytes> localKey;
        std::optional<PinEnvelopeIdentity> envelopeIdentity;
        NewHistoryCheck newHistoryCheck;
        // The PIN lock's legacy record and clean-up index on the same store; none: no PIN lock.
        std::shared_ptr<PinLocalRecords> pinRecords;
    };

    HistoryKeys(std::string accountId, std::shared_ptr<core::KeyValueStore> store,
        std::shared_ptr<HistoryGateway> gateway, std::shared_ptr<const HistoryCrypto> crypto,
        Options options = {});
    ~HistoryKeys();

    const std::string &accountId() const { return m_accountId; }
    const std::optional<PinEnvelopeIdentity> &envelopeIdentity() const
    {
        return m_options.envelopeIdentity;
    }

    // An open key; the caller disposes it.
    QCoro::Task<std::shared_ptr<HistoryKey>> unlock();
    // Stores `key` (the caller keeps and wipes it) for `generation`.
    QCoro::Task<void> importKey(core::SecretBytes key, std::int64_t generation);

    static std::string deviceKeyName(const std::string &accountId);
    static std::string wrappedKeyName(const std::string &accountId);
    static std::string protectedKeyName(const std::string &accountId);
    static std::string localWrappedKeyName(const std::string &accountId);
    static std::string protocolWrappedKeyName(const PinEnvelopeIdentity &identity);
    static std::string protocolResetName(const PinEnvelopeIdentity &identity);

    // Files the user's request that the next unlock under this identity start a new history
    // (read back).
    static QCoro::Task<void> requestProtocolReset(
        core::KeyValueStore &keychain, PinEnvelopeIdentity identity);

private:
    struct Parsed;

    // Modes 1 to 3.
    QCoro::Task<std::shared_ptr<HistoryKey>> unlockLocal();
    QCoro::Task<std::shared_ptr<HistoryKey>> createLocal();
    QCoro::Task<void> importLocal(core::SecretBytes key, std::int64_t generation);
    QCoro::Task<void> checkLocalProtection();
    void checkLocalKey() const;
    core::SecretBytes wrapKey(
        const core::SecretBytes &deviceHalf, const HistoryShare &share, int mode) const;
    Parsed parse(const std::string &text) const;
    // Draws a new device half and writes it (read back).
    QCoro::Task<core::SecretBytes> newDeviceHalf();
    std::string recordName(int mode) const;

    // Mode 4.
    QCoro::Task<std::shared_ptr<HistoryKey>> unlockProtocol();
    QCoro::Task<std::shared_ptr<HistoryKey>> createAfterProtocolReset();
    QCoro::Task<void> importProtocol(core::SecretBytes key, std::int64_t generation);
    void checkProtocol() const;
    QCoro::Task<core::SecretBytes> protocolDevice();
    core::SecretBytes protocolWrap(
        const core::SecretBytes &deviceHalf, const HistoryShare &share) const;
    std::string protocolContext(std::int64_t generation) const;
    Parsed parseProtocol(const std::string &text) const;

    // Shared.
    QCoro::Task<void> storeWrapped(std::string name, const core::SecretBytes &key,
        const core::SecretBytes &wrap, std::int64_t generation, int mode);
    QCoro::Task<void> deleteChecked(std::string name);
    QCoro::Task<bool> newHistoryAllowed();

    std::string m_accountId;
    std::shared_ptr<core::KeyValueStore> m_store;
    std::shared_ptr<HistoryGateway> m_gateway;
    std::shared_ptr<const HistoryCrypto> m_crypto;
    Options m_options;
};

} // namespace history
