#pragma once

#include "features/emergency/domain/emergency_settings_records.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <vector>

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
class EmergencyOwnMaterial;
class EmergencyPrivateStore;
class EmergencySettingsCertificateResolver;
class EmergencySettingsCrypto;
class EmergencySettingsGateway;
class EmergencySettingsObservationStore;

struct EmergencySettingsView
{
    std::int64_t revision = 0; // 0: the account has no stored settings
    std::vector<EmergencyInstruction> instructions;
};

// Reads, accepts, seals and stores the account's alert settings. A fetched envelope counts only
// after its signer's certificate verified against the account's root, it opened, and this
// device's observation confirmed it neither goes back nor differs from what was accepted
// before. A sealed revision stays pending until the server confirms it and is re-sent byte for
// byte after a lost answer, so one change never becomes two revisions.
class EmergencySettingsWorkflow : public std::enable_shared_from_this<EmergencySettingsWorkflow>
{
public:
    using Current = std::function<bool()>;

    EmergencySettingsWorkflow(std::shared_ptr<core::KeyValueStore> keychain,
        core::session::PinOperationBarrier &barrier, std::shared_ptr<pin::PinSession> session,
        std::shared_ptr<EmergencySettingsGateway> settings,
        std::shared_ptr<EmergencySettingsCertificateResolver> certificates, Current current);
    ~EmergencySettingsWorkflow();
    EmergencySettingsWorkflow(const EmergencySettingsWorkflow &) = delete;
    EmergencySettingsWorkflow &operator=(const EmergencySettingsWorkflow &) = delete;

    QCoro::Task<EmergencySettingsView> load();
    QCoro::Task<EmergencySettingsView> save(
        std::int64_t expectedRevision, std::vector<EmergencyInstruction> instructions);
    QCoro::Task<EmergencySettingsView> retryPending();
    // Stores an empty revision 1 when the account has no settings yet.
    QCoro::Task<EmergencySettingsView> ensureConfigured();
    bool pending() const { return m_pending.has_value(); }
    void close();
    bool closed() const { return m_closed; }
    bool current() const;

    struct Frame
    {
        std::shared_ptr<EmergencyOwnMaterial> material;
        std::shared_ptr<EmergencySettingsCrypto> crypto;
        std::shared_ptr<EmergencyKeyTrust> trust;
    };

private:
    using Body = std::function<QCoro::Task<void>(Frame)>;
    using Out = std::shared_ptr<EmergencySettingsView>;

    void check();
    void closeStores();
    QCoro::Task<EmergencySettingsView> run(Body body, Out out);
    QCoro::Task<void> runFrame(Body body);
    QCoro::Task<EmergencySettingsView> accept(
        Frame frame, std::optional<EmergencySettingsEnvelope> envelope);
    QCoro::Task<EmergencySettingsView> fetchAndAccept(Frame frame);
    QCoro::Task<EmergencySettingsView> storePending(Frame frame);
    QCoro::Task<void> saveBody(Frame frame, std::int64_t expectedRevision,
        std::vector<EmergencyInstruction> instructions, Out out);
    QCoro::Task<void> retryBody(Frame frame, Out out);

    std::shared_ptr<core::KeyValueStore> m_keychain;
    core::session::PinOperationBarrier &m_barrier;
    std::shared_ptr<pin::PinSession> m_session;
    std::shared_ptr<EmergencySettingsGateway> m_settings;
    std::shared_ptr<EmergencySettingsCertificateResolver> m_certificates;
    Current m_current;
    std::string m_accountId;
    std::uint64_t m_generation;
    std::function<void()> m_release;
    bool m_closed = false;
    bool m_busy = false;
    std::shared_ptr<EmergencyPrivateStore> m_private;
    std::shared_ptr<EmergencySettingsObservationStore> m_observations;
    std::optional<EmergencySettingsEnvelope> m_pending;
};

} // namespace emergency
