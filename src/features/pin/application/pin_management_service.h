#pragma once

// Changes the protection of the signed-in device from inside the application: a new PIN, a new
// or no panic PIN (the normal PIN registered again with or without one), a PIN for a device
// without one, and the removal of the PIN. The device's local key and the account's history key
// stay the same through every change; the service checks both before it hands over the new
// unlock. It never touches the session: the caller installs what it returns. One instance serves
// one dialog and keeps what it reached, so that a retry with the same codes continues there.

#include "features/pin/application/pin_configuration_service.h"
#include "features/pin/application/pin_protocol_recovery.h"
#include "features/pin/application/pin_session.h"

#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <string>

namespace core {
class HttpClient;
class KeyValueStore;
} // namespace core
namespace core::session {
class PinOperationBarrier;
}

namespace pin {

class PinNativeClient;
class PinProtocolApi;
class PinProtocolUnlockService;

// Opens the device without PIN at the server's current revision, through the given (guarded)
// store and inside the transition locks the caller holds.
using PinUnprotectedOpener = std::function<QCoro::Task<PinUnprotectedAccess>(
    std::shared_ptr<core::KeyValueStore> store, PinTransitionToken held)>;

class PinManagementService : public std::enable_shared_from_this<PinManagementService>
{
public:
    struct Parts
    {
        std::shared_ptr<core::HttpClient> client;
        std::string deviceSecret;
        std::shared_ptr<core::KeyValueStore> store;
        std::shared_ptr<const PinNativeClient> native;
        std::shared_ptr<PinSession> session;
        // The account's open history key, as the configuration wraps it for a new revision.
        std::shared_ptr<PinHistoryBinding> history;
        // Opens the history key under the new credential (the new PIN's first login).
        PinHistoryOpener openHistory;
        PinUnprotectedOpener openUnprotected;
        std::shared_ptr<core::session::PinOperationBarrier> barrier;
        // Whether the owner still wants the result.
        std::function<bool()> owner;
        WallClock clock;
    };

    static std::shared_ptr<PinManagementService> make(Parts parts);
    ~PinManagementService();

    // `current` proves the present PIN (for a device without PIN, pass the new PIN); `panic`
    // none drops an existing panic PIN.
    QCoro::Task<PinProtocolUnlock> change(
        core::SecretBytes current, core::SecretBytes next, std::optional<core::SecretBytes> panic);
    QCoro::Task<PinUnprotectedAccess> remove(core::SecretBytes current);
    void cancel();

    // True once the server may have switched: the operation must be finished with the same codes.
    bool pending() const;
    // A protocol client for the new session's lease.
    std::shared_ptr<PinProtocolApi> protocol() const;
    // False once cancelled, the owner gave up, the session ended or the account was cleaned up.
    bool current() const;

private:
    struct Codes;
    explicit PinManagementService(Parts parts);
    void check() const;
    std::shared_ptr<core::KeyValueStore> guardedStore();
    std::shared_ptr<PinProtocolUnlockService> makeUnlockService(
        std::shared_ptr<core::KeyValueStore> store, bool withRecovery);
    QCoro::Task<void> checkServer(bool configured);
    QCoro::Task<void> proveCurrent(
        std::shared_ptr<core::KeyValueStore> store, std::shared_ptr<Codes> codes);
    QCoro::Task<void> closeHeld();
    // Runs `step` under the operation barrier and the device's transition lock, marked running;
    // the codes are wiped whatever the outcome.
    template <typename R>
    QCoro::Task<R> runLocked(std::shared_ptr<Codes> codes,
        QCoro::Task<R> (PinManagementService::*step)(std::shared_ptr<Codes>, PinTransitionToken));
    QCoro::Task<PinProtocolUnlock> runChange(std::shared_ptr<Codes> codes, PinTransitionToken held);
    QCoro::Task<PinUnprotectedAccess> runRemove(
        std::shared_ptr<Codes> codes, PinTransitionToken held);
    const PinEnvelopeIdentity &identity() const { return *m_parts.session->identity(); }
    const std::string &accountId() const { return m_parts.session->accountId(); }

    Parts m_parts;
    std::shared_ptr<PinProtocolApi> m_api;
    std::shared_ptr<PinConfigurationApi> m_config;
    std::uint64_t m_barrierGeneration = 0;
    std::function<void()> m_barrierRelease;
    std::shared_ptr<PinConfigurationService> m_configuration;
    std::shared_ptr<PinProtocolUnlockService> m_currentUnlock;
    std::shared_ptr<PinProtocolUnlockService> m_newUnlock;
    std::optional<PinProtocolUnlock> m_held;
    std::optional<core::SecretBytes> m_pendingNew;
    std::optional<core::SecretBytes> m_pendingPanic;
    bool m_prepared = false;
    bool m_cancelled = false;
    bool m_running = false;
    std::optional<PinConfigurationTicket> m_removalTicket;
    bool m_removalSubmitted = false;
};

} // namespace pin
