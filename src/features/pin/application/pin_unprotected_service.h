#pragma once

// A device without PIN: its local key lives in the keychain in a per-device record, the server
// records the device as running without PIN at a revision of its own, and every start-up opens
// the record without asking. The store checks each entry strictly; the service enrols a new
// device into this mode and opens it, refusing an entry that does not fit the server's revision.

#include "core/crypto/secret_bytes.h"
#include "features/pin/application/pin_configuration_service.h"
#include "features/pin/application/pin_protocol_recovery.h"
#include "features/pin/application/pin_session.h"
#include "features/pin/application/pin_transition_lock.h"

#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <set>
#include <string>

namespace core {
class HttpClient;
class KeyValueStore;
} // namespace core
namespace core::session {
class PinOperationBarrier;
}

namespace pin {

struct PinUnprotectedRecord
{
    PinEnvelopeIdentity identity;
    core::SecretBytes localKey;
    void dispose() { localKey.clear(); }
};

class PinUnprotectedStore
{
public:
    PinUnprotectedStore(
        std::shared_ptr<core::KeyValueStore> store, std::string accountId, std::string deviceId);

    // "zemaro.pin.unprotected.v1.<account>.<device>" and its ".staged" twin.
    std::string name() const;
    std::string stagedName() const;

    // PinProtocolFailure "recoveryIncomplete" when neither entry holds this revision, or the main
    // entry is already past it.
    QCoro::Task<PinUnprotectedRecord> read(std::int64_t revision) const;
    QCoro::Task<std::optional<PinUnprotectedRecord>> readEntry(std::string name) const;
    QCoro::Task<void> stage(PinEnvelopeIdentity identity, core::SecretBytes localKey) const;
    QCoro::Task<void> promote(PinEnvelopeIdentity identity) const;

    static std::string text(const PinEnvelopeIdentity &identity, const core::SecretBytes &key);

private:
    std::shared_ptr<core::KeyValueStore> m_store;
    std::string m_accountId;
    std::string m_deviceId;
};

class PinUnprotectedService : public std::enable_shared_from_this<PinUnprotectedService>
{
public:
    static std::shared_ptr<PinUnprotectedService> make(std::shared_ptr<core::HttpClient> client,
        std::string deviceSecret, std::string accountId, std::string deviceId,
        std::shared_ptr<core::KeyValueStore> store,
        std::shared_ptr<core::session::PinOperationBarrier> barrier, PinHistoryOpener openHistory);
    ~PinUnprotectedService();

    // `held`: the transition locks the caller already holds (PIN management's removal).
    QCoro::Task<PinUnprotectedAccess> open(PinTransitionToken held = {});
    // Enrols a device that never had a PIN configuration (server revision 0) with the given local
    // key; the history key is wrapped under it through `history`.
    QCoro::Task<PinUnprotectedAccess> enrollNew(core::SecretBytes localKey,
        std::shared_ptr<PinHistoryBinding> history, std::int64_t revision);
    // Whether the legacy PIN scheme still holds a PIN for the account.
    using LegacyCheck = std::function<QCoro::Task<bool>()>;
    // Moves a legacy device the server still holds for migration to running without PIN; a
    // legacy PIN still configured refuses it.
    QCoro::Task<PinUnprotectedAccess> migrate(core::SecretBytes localKey,
        std::shared_ptr<PinHistoryBinding> history, LegacyCheck legacyConfigured);
    void cancel();
    // A ticket of an enrolment that has not finished is held.
    bool pending() const { return m_ticket.has_value(); }

private:
    struct Parts;
    explicit PinUnprotectedService(std::shared_ptr<Parts> parts);
    QCoro::Task<PinUnprotectedAccess> run(
        std::function<QCoro::Task<PinUnprotectedAccess>(std::uint64_t epoch)> body,
        PinTransitionToken held = {});
    QCoro::Task<PinUnprotectedAccess> openLocked(std::uint64_t epoch, std::uint64_t generation);
    // `legacyConfigured` empty: a device linked by QR.
    QCoro::Task<PinUnprotectedAccess> enroll(core::SecretBytes localKey,
        std::shared_ptr<PinHistoryBinding> history, LegacyCheck legacyConfigured);
    QCoro::Task<PinUnprotectedAccess> enrollLocked(std::uint64_t epoch, std::uint64_t generation,
        std::shared_ptr<core::SecretBytes> localKey, std::shared_ptr<PinHistoryBinding> history,
        LegacyCheck legacyConfigured);
    void check(std::uint64_t epoch) const;

    std::shared_ptr<Parts> m_parts;
    std::optional<PinConfigurationTicket> m_ticket;
    // The enrolment kind `m_ticket` was prepared for: QR linking or a legacy migration.
    std::optional<bool> m_ticketForQr;
    bool m_staged = false;
    std::set<std::shared_ptr<core::SecretBytes>> m_secrets;
    std::function<void()> m_release;
    std::uint64_t m_epoch = 0;
    // The epoch as the accesses handed out see it, also after the service is gone.
    std::shared_ptr<std::uint64_t> m_epochs = std::make_shared<std::uint64_t>(0);
    bool m_running = false;
};

} // namespace pin
