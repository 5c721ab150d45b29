#pragma once

// What the lock screen asks of a device still on the four-digit PIN, over the real services:
// its legacy status, declining a PIN, confirming the legacy PIN, the move to a new six-digit PIN
// and the first six-digit PIN of a device without one. Each success opens the account's session.
// Made per gate attempt; cancel drops the migration and everything it held.

#include "features/pin/legacy/pin_migration.h"
#include "features/pin/presentation/pin_gate_state.h"

#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <string>

namespace core::state {
class Container;
}

namespace pin {

// Moves a legacy device into working without PIN (filled by the unprotected mode; empty: the
// move is not available and declining fails).
using PinUnprotectedMoveFactory
    = std::function<PinUnprotectedMover(std::string accountId, std::string deviceSecret)>;
extern const core::state::Provider<PinUnprotectedMoveFactory> pinUnprotectedMoveProvider;
// Opens a device the server has switched to working without PIN (filled likewise).
using PinUnprotectedOpenFactory
    = std::function<PinUnprotectedOpen(std::string accountId, std::string deviceSecret)>;
extern const core::state::Provider<PinUnprotectedOpenFactory> pinUnprotectedOpenProvider;

// Fills the gate's legacy route and the two steps of the unprotected mode the legacy path needs.
void installPinLegacyRoute(core::state::Container &container);

class PinLegacyGate
{
public:
    PinLegacyGate(core::state::Container &container, std::string accountId,
        std::string deviceSecret, std::function<void()> cancelGate);
    ~PinLegacyGate();

    QCoro::Task<PinGateStatus> status();
    // Declines a PIN; the marker keeps the offer from showing again.
    QCoro::Task<void> skip();
    // The legacy PIN (and the account PIN when it changed elsewhere); the migration form follows.
    QCoro::Task<void> confirm(std::string legacyPin, std::optional<std::string> accountPin);
    QCoro::Task<void> completeMigration(std::string newPin);
    QCoro::Task<void> setUpFirstPin(std::string newPin);
    // "Отключить PIN" of the migration form, after the owner agreed.
    QCoro::Task<void> removeMigrationPin();
    void cancel();

    bool migrating() const { return m_migration && m_migration->prepared(); }
    bool removalHeld() const { return m_migration && m_migration->removing(); }
    bool configurationStarted() const { return m_migration && m_migration->configuring(); }

private:
    std::shared_ptr<PinMigration> migration();
    QCoro::Task<void> openProtocol(
        std::shared_ptr<PinMigration> migration, PinProtocolUnlock unlock);

    core::state::Container &m_container;
    std::string m_accountId;
    std::string m_deviceSecret;
    std::function<void()> m_cancelGate;
    std::shared_ptr<PinMigration> m_migration;
    std::optional<PinGateStatus> m_status;
};

} // namespace pin
