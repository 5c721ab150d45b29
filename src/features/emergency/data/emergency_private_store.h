#pragma once

#include "core/crypto/secret_bytes.h"
#include "core/session/account_cleanup_steps.h"
#include "features/emergency/domain/emergency_statements.h"

#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <set>
#include <span>
#include <string>
#include <utility>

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

class EmergencyOwnMaterial;
class EmergencyRecordSlot;
class EmergencySharedKeys;

// One device's emergency material in its keychain entry, sealed under the PIN session's local
// key: readable only while the account is unlocked, handed to a caller's function for one
// operation and wiped afterwards. Every failure is EmergencyPrivateStoreFailure, except the
// barrier's refusal during the account's clean-up, which passes through.
class EmergencyPrivateStore : public std::enable_shared_from_this<EmergencyPrivateStore>
{
public:
    using Current = std::function<bool()>;
    using MaterialPtr = std::shared_ptr<EmergencyOwnMaterial>;

    static std::string storageKey(const std::string &accountId, const std::string &deviceId);

    static QCoro::Task<std::shared_ptr<EmergencyPrivateStore>> open(
        std::shared_ptr<core::KeyValueStore> keychain, core::session::PinOperationBarrier &barrier,
        std::shared_ptr<pin::PinSession> session, Current current = {});
    // Fresh material for the session's device; fails when a record exists.
    static QCoro::Task<std::shared_ptr<EmergencyPrivateStore>> initialize(
        std::shared_ptr<core::KeyValueStore> keychain, core::session::PinOperationBarrier &barrier,
        std::shared_ptr<pin::PinSession> session, Current current);
    // This device's material for the account's shared keys on a newly linked device, or the
    // confirmation of an existing record of the same keys (its own device key stays).
    static QCoro::Task<void> importCandidateMaterial(std::shared_ptr<core::KeyValueStore> keychain,
        core::session::PinOperationBarrier &barrier, core::session::PinEnvelopeIdentity identity,
        core::SecretBytes localKey, Current validity, std::shared_ptr<EmergencySharedKeys> shared);
    // withMaterial for an identity and local key that are not the current session's.
    static QCoro::Task<void> withCandidateMaterial(std::shared_ptr<core::KeyValueStore> keychain,
        core::session::PinOperationBarrier &barrier, core::session::PinEnvelopeIdentity identity,
        core::SecretBytes localKey, Current validity,
        std::function<QCoro::Task<void>(MaterialPtr)> function);

    // What the store reads of an opened shared account store.
    struct SharedStoreView
    {
        bool disposed = true;
        std::shared_ptr<EmergencySharedKeys> sharedKeys;
        core::SecretBytes receiverState;
        std::string rootPublicKey;
    };
    template <class Store> static SharedStoreView viewOf(const Store &store)
    {
        return {store.disposed(), store.sharedKeys(), store.receiverState(), store.rootPublicKey()};
    }

    // Moves the stored material to the shared store's active recipient key version, when the
    // receiver state archives both ends (callers prove the versions between with the rotation
    // proof first). Writes nothing when the versions and pairs already agree.
    template <class Store> QCoro::Task<void> adoptVerifiedRecipientRotation(const Store &store)
    {
        return adoptRotation(std::make_shared<SharedStoreView>(viewOf(store)));
    }
    // Replaces a locally prepared first root (serial 1, version 1, nothing signed for peers yet,
    // no trust entry) by material of the account's shared keys.
    template <class Store> QCoro::Task<void> resolvePreparedFirstRoot(const Store &store)
    {
        return resolveFirstRoot(std::make_shared<SharedStoreView>(viewOf(store)));
    }
    QCoro::Task<void> adoptRotation(std::shared_ptr<SharedStoreView> store);
    QCoro::Task<void> resolveFirstRoot(std::shared_ptr<SharedStoreView> store);

    // The function's material is disposed when it returns; a lock meanwhile discards its result.
    QCoro::Task<void> withMaterial(std::function<QCoro::Task<void>(MaterialPtr)> function);
    QCoro::Task<std::pair<EmergencyIdentityDeclaration, EmergencyDeviceKeyCertificate>>
    publicKeys();
    void close();
    bool closed() const;
    // The flag of the record read last.
    bool signerPending() const { return m_signerPending; }

    ~EmergencyPrivateStore();

    struct Token
    {
    };
    EmergencyPrivateStore(Token, std::shared_ptr<core::KeyValueStore> keychain,
        core::session::PinOperationBarrier &barrier, core::session::PinEnvelopeIdentity identity,
        std::function<std::span<const std::uint8_t>()> localKey, Current validity);

    // The plaintext record, version 2; exposed for the format's tests.
    static core::SecretBytes encodeRecord(const EmergencyOwnMaterial &material, bool signerPending);

private:
    static QCoro::Task<std::shared_ptr<EmergencyPrivateStore>> create(
        std::shared_ptr<core::KeyValueStore> keychain, core::session::PinOperationBarrier &barrier,
        core::session::PinEnvelopeIdentity identity,
        std::function<std::span<const std::uint8_t>()> localKey, Current validity);
    // The key is the slot's, alive until these complete.
    QCoro::Task<void> initializeRecord(const core::SecretBytes &key);
    QCoro::Task<void> runWithMaterial(
        const core::SecretBytes &key, std::function<QCoro::Task<void>(MaterialPtr)> function);
    QCoro::Task<void> importRecord(
        const core::SecretBytes &key, std::shared_ptr<EmergencySharedKeys> shared);
    QCoro::Task<MaterialPtr> readRecord(const core::SecretBytes &key);
    QCoro::Task<void> replaceRecord(
        const core::SecretBytes &key, const EmergencyOwnMaterial &material, bool signerPending);
    QCoro::Task<void> runAdopt(
        const core::SecretBytes &key, std::shared_ptr<SharedStoreView> store);
    QCoro::Task<void> runResolve(
        const core::SecretBytes &key, std::shared_ptr<SharedStoreView> store);
    QCoro::Task<void> firstWrite(
        const core::SecretBytes &key, const EmergencyOwnMaterial &material);
    MaterialPtr decodeRecord(const core::SecretBytes &plaintext);
    void fail() const;

    std::unique_ptr<EmergencyRecordSlot> m_slot;
    std::optional<std::string> m_lastText;
    std::set<MaterialPtr> m_live;
    bool m_signerPending = false;
};

} // namespace emergency
