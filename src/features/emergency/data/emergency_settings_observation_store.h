#pragma once

// This device's memory of the newest alert settings it accepted: the account's root, the
// revision and the settings digest, sealed under the PIN session's local key. It only ever moves
// forward, so the server can neither roll the settings back nor swap a revision for another.
// Every refusal is EmergencyFormatError "Не подтверждена ревизия настроек тревоги.".

#include "core/crypto/secret_bytes.h"
#include "core/session/account_cleanup_steps.h"

#include <cstdint>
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

class EmergencyRecordSlot;

struct EmergencySettingsObservation
{
    std::string root; // the account's root public key, canonical Base64 of 32 bytes
    std::int64_t revision = 0;
    std::string digest; // EmergencySettingsEnvelope::digest()

    bool operator==(const EmergencySettingsObservation &) const = default;
    bool valid() const;
    // Same root, no lower revision, and at an equal revision the same digest.
    bool follows(const EmergencySettingsObservation &earlier) const;
};

class EmergencySettingsObservationStore
    : public std::enable_shared_from_this<EmergencySettingsObservationStore>
{
public:
    using Current = std::function<bool()>;
    using Observation = EmergencySettingsObservation;

    static std::string storageKey(const std::string &accountId, const std::string &deviceId);

    static QCoro::Task<std::shared_ptr<EmergencySettingsObservationStore>> open(
        std::shared_ptr<core::KeyValueStore> keychain, core::session::PinOperationBarrier &barrier,
        std::shared_ptr<pin::PinSession> session, Current current);
    // The record of a candidate envelope and local key, read before any session exists for them
    // (the panic unlock). The temporary session and the key copy are wiped on every path.
    static QCoro::Task<std::optional<Observation>> candidateObservation(
        std::shared_ptr<core::KeyValueStore> keychain, core::session::PinOperationBarrier &barrier,
        core::session::PinEnvelopeIdentity identity, core::SecretBytes localKey, Current current);

    QCoro::Task<std::optional<Observation>> read();
    // Records a newer observation; nothing is written for the revision already stored.
    QCoro::Task<void> observe(Observation observation);
    void close();
    bool closed() const;

    ~EmergencySettingsObservationStore();

    struct Token
    {
    };
    EmergencySettingsObservationStore(Token, std::shared_ptr<core::KeyValueStore> keychain,
        core::session::PinOperationBarrier &barrier, std::shared_ptr<pin::PinSession> session,
        Current current);

private:
    using Body = std::function<QCoro::Task<void>(const core::SecretBytes &)>;
    QCoro::Task<void> serial(Body body);
    // Reads, checks and remembers the stored record; none when there is none yet.
    QCoro::Task<std::optional<Observation>> readRecord(const core::SecretBytes &key);
    QCoro::Task<void> runRead(
        const core::SecretBytes &key, std::shared_ptr<std::optional<Observation>> out);
    QCoro::Task<void> runObserve(const core::SecretBytes &key, Observation observation);

    std::shared_ptr<pin::PinSession> m_session;
    std::unique_ptr<EmergencyRecordSlot> m_slot;
    std::optional<Observation> m_last;
};

} // namespace emergency
