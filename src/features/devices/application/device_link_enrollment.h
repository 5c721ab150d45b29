#pragma once

// The new device's steps after a completed link, in a fixed order: this device's id and local
// key, the received history key, then its own protection (a six-digit PIN of its own, or none),
// the check that the history key stored under that protection is the received one, and at last
// the emergency keys and the account. Any interruption cancels it and wipes what it holds; a
// cancelled enrollment is never reused.

#include "core/crypto/secret_bytes.h"
#include "features/devices/application/device_link_history.h"
#include "features/history/application/pin_access.h"
#include "features/pin/application/pin_session.h"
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
namespace core::session {
class PinOperationBarrier;
}
namespace history {
class HistoryKey;
}
namespace pin {
class PinConfigurationService;
class PinNativeClient;
class PinProtocolApi;
class PinProtocolUnlockService;
class PinUnprotectedService;
} // namespace pin

namespace devices {

class LinkedAccountPayload;

// What the session screen turns into an open PIN session once the account is stored.
class DeviceLinkEnrollmentAccess
{
public:
    DeviceLinkEnrollmentAccess(std::optional<pin::PinProtocolUnlock> unlock,
        std::optional<pin::PinUnprotectedAccess> unprotected, std::function<bool()> alive,
        pin::WallClock clock);
    ~DeviceLinkEnrollmentAccess();

    // The enrollment is alive, a grant has not expired, and the unlock or access is current.
    bool current() const;
    void dispose();

    const std::optional<pin::PinProtocolUnlock> &unlock() const { return m_unlock; }
    const std::optional<pin::PinUnprotectedAccess> &unprotected() const { return m_unprotected; }
    const pin::PinEnvelopeIdentity &identity() const;
    const core::SecretBytes &localKey() const;

private:
    std::optional<pin::PinProtocolUnlock> m_unlock;
    std::optional<pin::PinUnprotectedAccess> m_unprotected;
    std::function<bool()> m_alive;
    pin::WallClock m_clock;
};

class DeviceLinkEnrollment : public std::enable_shared_from_this<DeviceLinkEnrollment>
{
public:
    struct Parts
    {
        std::shared_ptr<core::HttpClient> client;
        // Not owned: the session screen disposes it.
        std::shared_ptr<LinkedAccountPayload> payload;
        std::shared_ptr<core::KeyValueStore> pinStore;
        std::shared_ptr<const pin::PinNativeClient> native;
        std::shared_ptr<core::session::PinOperationBarrier> barrier;
        history::PinLocalRecordsFactory pinRecords;
        pin::WallClock clock;
    };
    using AccessPtr = std::shared_ptr<DeviceLinkEnrollmentAccess>;
    using Persist = std::function<QCoro::Task<void>()>;

    static std::shared_ptr<DeviceLinkEnrollment> make(Parts parts);
    ~DeviceLinkEnrollment();

    // A device-PIN protocol client with the payload's device secret.
    std::shared_ptr<pin::PinProtocolApi> protocol() const;
    QCoro::Task<pin::PinProtocolStatus> status();
    bool pendingUnprotected() const;
    // A PIN configuration was started in this enrollment: only the same PIN may finish it.
    bool pinStarted() const;
    bool busy() const { return m_busy; }
    bool cancelled() const { return m_cancelled; }

    // PinProtocolFailure "invalidInput", "pendingConflict", "cancelled" or
    // "registrationUnavailable" (and the PIN lock's own failures).
    QCoro::Task<AccessPtr> withPin(std::string pin);
    QCoro::Task<AccessPtr> withoutPin();
    // Imports the emergency keys, then runs `persist` (the caller stores the account).
    QCoro::Task<void> save(AccessPtr access, Persist persist);
    void cancel();

private:
    explicit DeviceLinkEnrollment(Parts parts);
    template <class T> QCoro::Task<T> operation(std::function<QCoro::Task<T>()> body);
    void check() const;
    QCoro::Task<void> initialise();
    QCoro::Task<AccessPtr> runWithPin(std::string pin);
    QCoro::Task<AccessPtr> runWithoutPin();
    QCoro::Task<void> runSave(AccessPtr access, Persist persist);
    QCoro::Task<void> verifyHistory(pin::PinEnvelopeIdentity identity, core::SecretBytes localKey,
        std::optional<pin::PinProtocolAccess> access);
    std::function<bool()> aliveCheck() const;
    DeviceLinkHistory linkHistory() const;

    Parts m_parts;
    std::optional<std::string> m_deviceId;
    std::optional<core::SecretBytes> m_localKey;
    std::shared_ptr<history::HistoryKey> m_historyKey;
    std::shared_ptr<pin::PinConfigurationService> m_configuration;
    std::shared_ptr<pin::PinProtocolUnlockService> m_unlockService;
    std::shared_ptr<pin::PinUnprotectedService> m_unprotected;
    std::optional<std::string> m_pendingPin;
    bool m_busy = false;
    bool m_cancelled = false;
    std::function<void()> m_release;
};

} // namespace devices
