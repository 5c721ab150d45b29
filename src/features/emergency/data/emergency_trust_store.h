#pragma once

#include "core/crypto/secret_bytes.h"
#include "core/session/account_cleanup_steps.h"
#include "features/emergency/data/emergency_trust_record.h"

#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <string>

namespace core {
class KeyValueStore;
namespace session {
class PinOperationBarrier;
}
} // namespace core
namespace pin {
class PinSession;
}

namespace emergency {

class EmergencyKeyTrust;
class EmergencyRecordSlot;

// What the trust store reads of an opened shared account store when it merges the account's
// peer trust: its peer-trust bytes and the four values it observes.
struct EmergencyAccountTrustSource
{
    std::string accountId;
    std::int64_t generation = 0;
    std::int64_t version = 0;
    std::string rootPublicKey;
    std::string digest;
    // False once the opened store or its shared keys are disposed.
    std::function<bool()> live;
    // A fresh copy the reader wipes.
    std::function<core::SecretBytes()> peerTrust;

    // From an opened shared account store (VerifiedEmergencyAccountSnapshot), kept alive here.
    template <class Store> static EmergencyAccountTrustSource of(std::shared_ptr<Store> store)
    {
        const auto &keys = store->sharedKeys();
        return {keys ? keys->accountId() : std::string(), store->generation(), store->version(),
            store->rootPublicKey(), store->digest(),
            [store] {
                return !store->disposed() && store->sharedKeys()
                    && !store->sharedKeys()->disposed();
            },
            [store] { return store->peerTrust(); }};
    }
};

// One device's encrypted record of the emergency identities it pinned for other accounts, with
// their verified device certificates and the last applied shared store: the memory behind trust
// on first use. The sequence only grows, so a restored older copy of the entry is refused.
// Store failures are EmergencyTrustStoreFailure; a declaration that breaks the pinning rules is
// EmergencyDeclarationRejected.
class EmergencyTrustStore : public std::enable_shared_from_this<EmergencyTrustStore>
{
public:
    using Current = std::function<bool()>;

    static std::string storageKey(const std::string &accountId, const std::string &deviceId);

    static QCoro::Task<std::shared_ptr<EmergencyTrustStore>> open(
        std::shared_ptr<core::KeyValueStore> keychain, core::session::PinOperationBarrier &barrier,
        std::shared_ptr<pin::PinSession> session, Current current = {});
    static QCoro::Task<std::shared_ptr<EmergencyTrustStore>> initialize(
        std::shared_ptr<core::KeyValueStore> keychain, core::session::PinOperationBarrier &barrier,
        std::shared_ptr<pin::PinSession> session, Current current);

    QCoro::Task<PinnedIdentityPtr> identity(std::string peerId);
    QCoro::Task<PinnedIdentityPtr> acceptAuthenticatedDeclaration(
        EmergencyIdentityDeclaration declaration, std::string peerId);
    QCoro::Task<void> verifyDiscovery(std::string peerId, EmergencyIdentityDeclaration declaration);
    QCoro::Task<core::SecretBytes> exportAccountTrust();
    QCoro::Task<void> importAccountTrust(
        EmergencyAccountTrustSource source, std::int64_t generation, std::string rootPublicKey);
    QCoro::Task<void> validateAccountTrust(
        EmergencyAccountTrustSource source, std::int64_t generation, std::string rootPublicKey);
    QCoro::Task<void> verifyAccountStoreMissing(std::int64_t generation, std::string rootPublicKey);
    // The shared store's peer trust verified for a device that has no trust entry yet; nothing
    // is read or written.
    static QCoro::Task<void> verifyAccountTrustContents(
        std::shared_ptr<core::KeyValueStore> keychain, core::session::PinOperationBarrier &barrier,
        std::shared_ptr<pin::PinSession> session, EmergencyAccountTrustSource source);
    // A peer's pinned identity read through a temporary session (the panic unlock's candidate
    // envelope and local key).
    static QCoro::Task<PinnedIdentityPtr> candidateIdentity(
        std::shared_ptr<core::KeyValueStore> keychain, core::session::PinOperationBarrier &barrier,
        core::session::PinEnvelopeIdentity identity, core::SecretBytes localKey, std::string peerId,
        Current current);
    void close();
    bool closed() const;

    ~EmergencyTrustStore();

    struct Token
    {
    };
    EmergencyTrustStore(Token, std::shared_ptr<core::KeyValueStore> keychain,
        core::session::PinOperationBarrier &barrier, std::shared_ptr<pin::PinSession> session,
        Current current);

private:
    static QCoro::Task<std::shared_ptr<EmergencyTrustStore>> create(
        std::shared_ptr<core::KeyValueStore> keychain, core::session::PinOperationBarrier &barrier,
        std::shared_ptr<pin::PinSession> session, Current current);
    // Leaves the record read in m_snapshot.
    QCoro::Task<void> readRecord(const core::SecretBytes &key);
    QCoro::Task<void> writeRecord(const core::SecretBytes &key, EmergencyTrustSnapshot next,
        std::optional<std::string> expected, std::function<bool()> permitted);
    EmergencyTrustSnapshot nextSnapshot(
        EmergencyTrustPeers peers, std::optional<EmergencyAccountObservation> observation) const;
    QCoro::Task<void> runInitialize(const core::SecretBytes &key);
    QCoro::Task<void> runIdentity(
        const core::SecretBytes &key, std::string peerId, std::shared_ptr<PinnedIdentityPtr> out);
    QCoro::Task<void> runAccept(const core::SecretBytes &key,
        EmergencyIdentityDeclaration declaration, std::string peerId,
        std::shared_ptr<PinnedIdentityPtr> out);
    QCoro::Task<void> runApply(const core::SecretBytes &key, EmergencyAccountTrustSource source,
        std::int64_t generation, bool write);
    QCoro::Task<void> serial(std::function<QCoro::Task<void>(const core::SecretBytes &)> body);

    std::shared_ptr<pin::PinSession> m_session;
    std::shared_ptr<EmergencyKeyTrust> m_trust;
    std::unique_ptr<EmergencyRecordSlot> m_slot;
    std::optional<std::string> m_lastText;
    std::optional<EmergencyTrustSnapshot> m_snapshot;
};

} // namespace emergency
