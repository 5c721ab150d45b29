#pragma once

// Moves a device of the four-digit PIN to the six-digit scheme, or to working without a PIN.
// Between its steps it holds what it took from the old scheme: the legacy proof and the device's
// local key, and the opened history key. One step runs at a time, inside the account's operation
// barrier; a cancel raises the generation, wipes what is held and makes every running step fail.
// An interrupted move resumes from the server's state: before activation the legacy PIN is asked
// again and the configuration prepared anew, after it the new PIN unlocks as usual and the first
// unlock completes the staged records.

#include "features/pin/application/pin_protocol_recovery.h"
#include "features/pin/application/pin_session.h"
#include "features/pin/application/pin_transition_lock.h"
#include "features/pin/data/pin_configuration_api.h"
#include "features/pin/legacy/legacy_pin_history.h"
#include "features/pin/legacy/local_pin_store.h"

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
class PinConfigurationService;
class PinProtocolUnlockService;

// Enrols the device without PIN, keeping `localKey` and the held history key; yields the access
// the session is opened with.
using PinUnprotectedMove = std::function<QCoro::Task<PinUnprotectedAccess>(std::string deviceId,
    std::int64_t revision, core::SecretBytes localKey, PinLegacyHistory::Held history)>;

// The move into working without PIN of one migration: it keeps its service between tries, so
// that a ticket prepared by a failed try is reused, and reported as a move begun.
struct PinUnprotectedMover
{
    PinUnprotectedMove move;
    std::function<bool()> pending;
    std::function<void()> cancel;
};

// Opens the device after the server switched it to working without PIN: the record of the new
// revision, or the local key recovered from the transition record, read through `store`, inside
// the transition locks `held` names.
using PinUnprotectedOpen = std::function<QCoro::Task<PinUnprotectedAccess>(
    std::string deviceId, std::shared_ptr<core::KeyValueStore> store, PinTransitionToken held)>;

class PinMigration : public std::enable_shared_from_this<PinMigration>
{
public:
    struct Parts
    {
        std::shared_ptr<core::HttpClient> client;
        std::string deviceSecret;
        std::string accountId;
        std::shared_ptr<core::KeyValueStore> store;
        std::shared_ptr<const PinNativeClient> native;
        std::shared_ptr<core::session::PinOperationBarrier> barrier;
        std::shared_ptr<PinLegacyHistory> history;
        // Opens the history under a new identity after the first unlock (the recovery's part).
        PinHistoryOpener historyOpener;
        PinUnprotectedMover moveUnprotected;
        PinUnprotectedOpen openUnprotected;
        // The gate's cancel step: a clean-up of the account cancels the gate's attempt too.
        std::function<void()> cleanup;
        PinMillisClock clock;
    };

    static std::shared_ptr<PinMigration> make(Parts parts);
    ~PinMigration();

    // Confirms the legacy PIN (and the account PIN when it changed elsewhere) and opens the
    // history key.
    QCoro::Task<void> authenticate(std::string legacyPin, std::optional<std::string> accountPin);
    // Registers and activates the new six-digit PIN, then unlocks with it.
    QCoro::Task<PinProtocolUnlock> migrate(std::string newPin);
    // The first six-digit PIN of a legacy device that has no legacy PIN.
    QCoro::Task<PinProtocolUnlock> setup(std::string newPin);
    // Switches the confirmed device to working without PIN; a removal sent once is retried with
    // its ticket.
    QCoro::Task<PinUnprotectedAccess> remove();
    // Declines a PIN on a legacy device without one.
    QCoro::Task<PinUnprotectedAccess> skip();
    void cancel();

    bool prepared() const;
    bool configuring() const { return m_configuration != nullptr; }
    bool removing() const { return m_removalTicket.has_value(); }
    const std::string &purpose() const { return m_purpose; }
    std::uint64_t generation() const { return m_generation; }

private:
    explicit PinMigration(Parts parts);
    template <class T> QCoro::Task<T> run(std::function<QCoro::Task<T>()> action);
    QCoro::Task<void> runVoid(std::function<QCoro::Task<void>()> action);
    void cancelForCleanup();
    void check(std::uint64_t generation) const;
    // `check` of `generation` for steps that wait outside this class.
    std::function<void()> currentCheck(std::uint64_t generation) const;
    QCoro::Task<void> initializeWithoutPin();
    QCoro::Task<void> authenticateNow(std::string legacyPin, std::optional<std::string> accountPin);
    QCoro::Task<PinProtocolUnlock> migrateNow(std::string newPin);
    QCoro::Task<void> prepareWithoutPin(std::uint64_t generation);
    QCoro::Task<PinUnprotectedAccess> skipNow();
    QCoro::Task<PinUnprotectedAccess> removeAll(std::uint64_t generation);
    QCoro::Task<void> removeNow(std::uint64_t generation);
    QCoro::Task<PinUnprotectedAccess> removeOpen(std::uint64_t generation, PinTransitionToken held);
    void dropResult();
    void dropHistory();

    Parts m_parts;
    std::shared_ptr<const PinProtocolApi> m_api;
    std::optional<PinUnlockResult> m_result;
    std::optional<PinLegacyHistory::Held> m_history;
    std::shared_ptr<PinConfigurationService> m_configuration;
    std::shared_ptr<PinProtocolUnlockService> m_unlock;
    std::function<void()> m_barrierRelease;
    std::uint64_t m_generation = 0;
    std::optional<std::int64_t> m_revision;
    std::optional<std::string> m_deviceId;
    std::optional<std::string> m_stagedPin;
    std::optional<std::int64_t> m_ticketRevision;
    std::optional<PinConfigurationTicket> m_removalTicket;
    bool m_removalSent = false;
    bool m_running = false;
    std::string m_purpose = "migrate";
};

} // namespace pin
