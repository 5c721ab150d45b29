#pragma once

#include "features/emergency/domain/emergency_account_store_copy.h"
#include "features/emergency/domain/emergency_statements.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

namespace core {
class KeyValueStore;
namespace session {
class PinOperationBarrier;
}
} // namespace core
namespace history {
class HistoryKey;
}
namespace pin {
class PinSession;
}

namespace emergency {

class EmergencyAccountSnapshot;
class EmergencyAccountStoreGateway;
class EmergencyKeysGateway;
class EmergencyPrivateStore;
class EmergencySharedKeys;
class EmergencyTrustStore;
class VerifiedEmergencyAccountSnapshot;

// Keeps the shared account store and this device's stores in step: confirms that the published
// declaration is still this device's, imports the server's copy (a proven recipient key rotation
// included) and writes a new version whenever the local peer trust differs, in at most four
// optimistic rounds. A copy sent whose answer never came stays pending and is sent again only
// while the server is exactly one version behind it. Its own refusals are
// EmergencyAccountSyncFailure; the collaborators' failures pass through.
class EmergencyAccountSynchronizer
    : public std::enable_shared_from_this<EmergencyAccountSynchronizer>
{
public:
    using Current = std::function<bool()>;
    static constexpr int kMaxRounds = 4;

    EmergencyAccountSynchronizer(std::shared_ptr<core::KeyValueStore> keychain,
        core::session::PinOperationBarrier &barrier, std::shared_ptr<pin::PinSession> session,
        std::shared_ptr<history::HistoryKey> historyKey, std::shared_ptr<EmergencyKeysGateway> keys,
        std::shared_ptr<EmergencyAccountStoreGateway> accountStore, Current current);
    ~EmergencyAccountSynchronizer();
    EmergencyAccountSynchronizer(const EmergencyAccountSynchronizer &) = delete;
    EmergencyAccountSynchronizer &operator=(const EmergencyAccountSynchronizer &) = delete;

    // The copy the server holds once this device's peer trust is in it.
    QCoro::Task<EmergencyAccountStoreCopy> synchronize();
    void close();
    bool closed() const { return m_closed; }
    // The synchronizer's current test, also the stores' it opens.
    bool current() const;
    const std::optional<EmergencyAccountStoreCopy> &pendingCopy() const { return m_pending; }

private:
    void check();
    void disposeOperation();
    QCoro::Task<void> runQueued(std::shared_ptr<std::optional<EmergencyAccountStoreCopy>> out);
    QCoro::Task<void> runBody(std::shared_ptr<std::optional<EmergencyAccountStoreCopy>> out);
    QCoro::Task<void> runRound(std::shared_ptr<std::optional<EmergencyAccountStoreCopy>> out);
    QCoro::Task<void> importCopy(EmergencyAccountStoreCopy copy);
    QCoro::Task<void> adoptRotation();
    QCoro::Task<void> put(EmergencyAccountStoreCopy copy);

    std::shared_ptr<core::KeyValueStore> m_keychain;
    core::session::PinOperationBarrier &m_barrier;
    std::shared_ptr<pin::PinSession> m_session;
    std::shared_ptr<history::HistoryKey> m_historyKey;
    std::shared_ptr<EmergencyKeysGateway> m_keys;
    std::shared_ptr<EmergencyAccountStoreGateway> m_accountStore;
    Current m_current;
    std::string m_accountId;
    std::uint64_t m_generation;
    std::function<void()> m_release;
    bool m_closed = false;

    // One operation's state, disposed when it ends.
    std::shared_ptr<EmergencyPrivateStore> m_private;
    std::shared_ptr<EmergencyTrustStore> m_trust;
    std::shared_ptr<EmergencySharedKeys> m_shared;
    std::shared_ptr<VerifiedEmergencyAccountSnapshot> m_opened;
    std::shared_ptr<EmergencyAccountSnapshot> m_snapshots;
    std::optional<EmergencyIdentityDeclaration> m_own;

    std::optional<EmergencyAccountStoreCopy> m_pending;
};

} // namespace emergency
