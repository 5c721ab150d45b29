#pragma once

#include "core/crypto/secret_bytes.h"
#include "core/time/utc_time.h"
#include "features/emergency/application/emergency_settings_workflow.h"
#include "features/emergency/domain/emergency_settings_records.h"
#include "features/emergency/domain/emergency_statements.h"

#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <string>
#include <vector>

namespace history {
class HistoryKey;
}
namespace pin {
class PinProtocolLease;
struct PinProtocolAccess;
struct PinProtocolUnlock;
} // namespace pin
namespace contacts {
class ContactsGateway;
}

namespace emergency {

class EmergencyAccountStoreGateway;
class EmergencyKeysGateway;
class EmergencyKeysApi;
class EmergencyOwnSetup;
class EmergencyPreKeysGateway;
class EmergencyReceiverPool;

enum class EmergencyRecipientReadiness { Confirmed, Depleted, WaitingForTrust, Unavailable };

// One contact as offered for alerts; `target` is set exactly when it can be chosen.
struct EmergencyEditorContact
{
    QString id;
    QString nickname;
    std::optional<QString> displayName;
    bool canMessage = false;
    std::optional<QString> consentId;
    std::optional<QString> avatarId;
    EmergencyRecipientReadiness readiness = EmergencyRecipientReadiness::Unavailable;
    std::optional<EmergencyTarget> target;
};

// What the screen needs of the editor; tests stand in for it.
class EmergencySettingsEditorGateway
{
public:
    virtual ~EmergencySettingsEditorGateway() = default;
    virtual QCoro::Task<EmergencySettingsView> prepare(bool resolvePreparedFirstRoot) = 0;
    virtual QCoro::Task<void> confirmNormal(QString pin) = 0;
    virtual bool confirmationRequired() const = 0;
    virtual QCoro::Task<std::vector<EmergencyEditorContact>> contacts() = 0;
    virtual QCoro::Task<EmergencySettingsView> load() = 0;
    virtual QCoro::Task<EmergencySettingsView> save(
        std::int64_t expectedRevision, std::vector<EmergencyInstruction> instructions)
        = 0;
    virtual QCoro::Task<EmergencySettingsView> retryPending() = 0;
    virtual bool pending() const = 0;
    virtual void close() = 0;
};

// The service behind the settings screen and the set-up of a panic PIN: owns the own key set-up,
// the receiver pool and the settings workflow of one account and session, re-confirms the
// normal PIN before changes, and tells for every contact whether it can receive alerts now.
// The confirmation is the gate's own unlock, alert material included: a panic PIN typed there
// sends a real alert.
class EmergencySettingsEditor : public EmergencySettingsEditorGateway,
                                public std::enable_shared_from_this<EmergencySettingsEditor>
{
public:
    using Current = std::function<bool()>;
    static constexpr std::int64_t kConfirmationSeconds = 270;

    // The clients of one request, built afresh with the session each request carries.
    struct Clients
    {
        std::function<std::shared_ptr<EmergencyKeysGateway>(std::shared_ptr<pin::PinSession>)> keys;
        std::function<std::shared_ptr<EmergencyAccountStoreGateway>(
            std::shared_ptr<pin::PinSession>)>
            store;
        std::function<std::shared_ptr<EmergencyPreKeysGateway>(std::shared_ptr<pin::PinSession>)>
            preKeys;
        std::function<std::shared_ptr<EmergencySettingsGateway>(std::shared_ptr<pin::PinSession>)>
            settings;
        std::function<std::shared_ptr<EmergencySettingsCertificateResolver>(
            std::shared_ptr<pin::PinSession>)>
            certificates;
    };

    struct Parts
    {
        std::shared_ptr<contacts::ContactsGateway> contacts;
        Current current;
        std::shared_ptr<history::HistoryKey> historyKey;
        std::shared_ptr<core::KeyValueStore> keychain; // the emergency store
        core::session::PinOperationBarrier *barrier = nullptr;
        std::shared_ptr<pin::PinSession> session;
        Clients clients;
        // The PIN gate's unlock for this account and device, material builder included.
        std::function<QCoro::Task<pin::PinProtocolUnlock>(
            core::SecretBytes pin, std::int64_t expectedRevision)>
            unlock;
        std::function<void()> cancelUnlock;
        // Ends the server session of a grant the editor will not use.
        std::function<QCoro::Task<void>(pin::PinProtocolAccess access)> closeGrant;
        // Keeps the grant of a confirmation alive; may be empty in tests.
        std::function<std::shared_ptr<pin::PinProtocolLease>(const pin::PinProtocolAccess &)> lease;
        std::function<QCoro::Task<void>(
            std::string contactId, EmergencyIdentityDeclaration declaration)>
            sendDeclaration;
        std::function<core::UtcTime()> clock;
    };

    explicit EmergencySettingsEditor(Parts parts);
    ~EmergencySettingsEditor() override;
    EmergencySettingsEditor(const EmergencySettingsEditor &) = delete;
    EmergencySettingsEditor &operator=(const EmergencySettingsEditor &) = delete;

    QCoro::Task<EmergencySettingsView> prepare(bool resolvePreparedFirstRoot) override;
    QCoro::Task<void> prepareForPanic(QString pin);
    QCoro::Task<void> confirmNormal(QString pin) override;
    bool confirmationRequired() const override;
    QCoro::Task<std::vector<EmergencyEditorContact>> contacts() override;
    QCoro::Task<EmergencySettingsView> load() override;
    QCoro::Task<EmergencySettingsView> save(
        std::int64_t expectedRevision, std::vector<EmergencyInstruction> instructions) override;
    QCoro::Task<EmergencySettingsView> retryPending() override;
    bool pending() const override;
    void close() override;
    bool closed() const { return m_closed; }
    bool current() const;

    // Constant-time for a given length: no early exit, lengths folded into the difference.
    static bool same(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

private:
    using Body = std::function<QCoro::Task<void>()>;
    void check() const;
    std::shared_ptr<pin::PinSession> requestSession() const;
    QCoro::Task<void> frame(Body body);
    QCoro::Task<void> confirmBody(QString pin);
    QCoro::Task<void> prepareBody(bool resolve, std::shared_ptr<EmergencySettingsView> out);
    QCoro::Task<void> publishDeclaration(EmergencyIdentityDeclaration declaration);
    QCoro::Task<void> contactsBody(std::shared_ptr<std::vector<EmergencyEditorContact>> out);
    QCoro::Task<EmergencySettingsView> viewOp(
        std::function<QCoro::Task<EmergencySettingsView>()> op, bool needsConfirmation);
    void forgetConfirmation();

    Parts m_parts;
    std::string m_accountId;
    std::uint64_t m_generation;
    std::function<void()> m_release;
    std::shared_ptr<EmergencyOwnSetup> m_setup;
    std::shared_ptr<EmergencySettingsWorkflow> m_workflow;
    std::shared_ptr<EmergencyReceiverPool> m_pool;
    std::shared_ptr<pin::PinSession> m_confirmed;
    std::optional<core::UtcTime> m_confirmedAt;
    std::optional<core::UtcTime> m_startedAt;
    bool m_closed = false;
    bool m_busy = false;
};

} // namespace emergency
