#pragma once

// The gate's backend over the real PIN lock: the device-PIN status, the protocol unlock (whose
// panic slot asks the alert builder for its material), the first PIN of a new device, and the
// legacy route that a legacy device needs. Neither the alert builder nor the legacy route live in
// this area: each comes through a holder that is empty until its area fills it.

#include "api/model/emergency_material.h"
#include "core/diagnostics/diagnostic_types.h"
#include "core/state/provider.h"
#include "core/time/utc_time.h"
#include "features/pin/presentation/pin_gate_model.h"

#include <memory>
#include <string>
#include <string_view>

namespace core::state {
class Container;
}

namespace pin {

class PinProtocolApi;
class PinProtocolUnlockService;
class PinConfigurationService;
class PinUnprotectedService;

struct PinGateAccount
{
    std::string accountId;
    std::string deviceSecret;
};

// What the gate asks of a device still on the four-digit PIN: its legacy status, and declining a
// PIN (opens the device without PIN and takes the session). Made per gate attempt.
class PinLegacyRoute
{
public:
    virtual ~PinLegacyRoute() = default;
    virtual QCoro::Task<PinGateStatus> status() = 0;
    virtual QCoro::Task<void> skip() = 0;
    virtual QCoro::Task<void> confirm(std::string pin, std::optional<std::string> accountPin);
    virtual QCoro::Task<void> completeMigration(std::string newPin);
    virtual QCoro::Task<void> removeMigrationPin();
    virtual QCoro::Task<void> setUpFirstPin(std::string newPin);
    virtual void cancel() { }
    virtual bool removalHeld() const { return false; }
    virtual bool configurationStarted() const { return false; }
};
using PinLegacyRouteFactory = std::function<std::shared_ptr<PinLegacyRoute>(
    const PinGateAccount &account, std::function<void()> cancelGate)>;
extern const core::state::Provider<PinLegacyRouteFactory> pinLegacyRouteProvider;

// Builds the alert material of a panic unlock for the account and device. `current` answers
// whether the unlock that asked is still the live one; `clock` is the unlock's clock. A failure
// carries a diagnostics wire code as its what(), never a text.
using PinAlertMaterialFactory
    = std::function<QCoro::Task<api::EmergencyMaterial>(std::string accountId, std::string deviceId,
        PinProtocolAttempt attempt, core::SecretBytes localKey, std::function<bool()> current,
        std::function<core::UtcTime()> clock)>;
extern const core::state::Provider<PinAlertMaterialFactory> pinAlertMaterialProvider;

// What diagnostics learn of a material build that failed: its wire code when it is one of the
// alert codes, otherwise the general one, so that no text ever leaves.
core::DiagnosticFailure alertMaterialDiagnostic(std::string_view code);

// Fills PIN management's opening of a device without PIN (after a removal) with this area's
// unprotected service. Call before the holder is first read.
void installPinUnprotectedOpener(core::state::Container &container);

class PinGateServices final : public PinGateBackend,
                              public std::enable_shared_from_this<PinGateServices>
{
public:
    static std::shared_ptr<PinGateServices> make(
        core::state::Container &container, PinGateAccount account);
    ~PinGateServices() override;

    // Cancels the attempt and talks for `account` from now on (its device secret changed).
    void rebind(PinGateAccount account);
    // The gate's cancel step, for the barrier's clean-up and the unlock service's cancel.
    void setCancelGate(std::function<void()> cancelGate) { m_cancelGate = std::move(cancelGate); }

    QCoro::Task<PinProtocolStatus> protocolStatus() override;
    QCoro::Task<PinGateStatus> legacyStatus() override;
    QCoro::Task<bool> offerDismissed() override;
    QCoro::Task<void> openUnprotected() override;
    QCoro::Task<void> skip() override;
    QCoro::Task<void> unlock(std::string pin, std::int64_t revision) override;
    QCoro::Task<void> setUpFirstPin(std::string pin, std::int64_t revision) override;
    QCoro::Task<void> declineFirstPin(std::int64_t revision) override;
    QCoro::Task<void> confirmLegacyPin(
        std::string pin, std::optional<std::string> accountPin) override;
    QCoro::Task<void> completeMigration(std::string newPin) override;
    QCoro::Task<void> removeMigrationPin() override;
    QCoro::Task<void> setUpLegacyFirstPin(std::string newPin) override;
    void cancel() override;
    bool removalHeld() const override { return m_legacy && m_legacy->removalHeld(); }
    bool configurationStarted() const override
    {
        return m_legacy && m_legacy->configurationStarted();
    }
    void reportInvalidResponse(core::DiagnosticStage stage) override;
    void reportFailure(std::exception_ptr failure, core::DiagnosticStage stage) override;
    QCoro::Task<bool> cleanupEnded() override;

    std::shared_ptr<const PinProtocolApi> protocolApi() const { return m_api; }

private:
    PinGateServices(core::state::Container &container, PinGateAccount account);
    QCoro::Task<std::string> deviceId();
    void ownBarrier();
    std::shared_ptr<PinProtocolUnlockService> unlockService(const std::string &deviceId);
    // The installed legacy route; PinProtocolFailure when none is installed.
    std::shared_ptr<PinLegacyRoute> legacyRoute();
    QCoro::Task<void> writeOfferDismissed();

    core::state::Container &m_container;
    PinGateAccount m_account;
    std::shared_ptr<const PinProtocolApi> m_api;
    std::function<void()> m_cancelGate;
    std::function<void()> m_barrierRelease;
    std::shared_ptr<PinProtocolUnlockService> m_unlock;
    std::shared_ptr<PinConfigurationService> m_configuration;
    std::shared_ptr<PinUnprotectedService> m_unprotected;
    std::shared_ptr<PinLegacyRoute> m_legacy;
    std::uint64_t m_attempt = 0;
};

} // namespace pin
