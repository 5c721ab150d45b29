#include "features/pin/presentation/pin_legacy_gate.h"

#include "core/network/http_client_provider.h"
#include "core/session/pin_operation_barrier.h"
#include "core/session/pin_protocol_failure.h"
#include "core/state/container.h"
#include "core/storage/key_value_store.h"
#include "features/pin/application/pin_history_hooks.h"
#include "features/pin/application/pin_providers.h"
#include "features/pin/data/pin_native_client.h"
#include "features/pin/data/pin_protocol_api.h"
#include "features/pin/legacy/legacy_pin_history.h"
#include "features/pin/legacy/pin_unlock_service.h"

namespace pin {

const core::state::Provider<PinUnprotectedMoveFactory> pinUnprotectedMoveProvider {
    "pinUnprotectedMove",
    [](core::state::Ref &) { return std::make_shared<PinUnprotectedMoveFactory>(); }};

namespace {

std::shared_ptr<PinLegacyHistory> legacyHistory(core::state::Container &container,
    const std::string &accountId, const std::string &deviceSecret)
{
    const auto factory = container.read(pinLegacyHistoryProvider);
    if (!factory || !*factory)
        return nullptr;
    return (*factory)(accountId, deviceSecret, container.read(pinPreferencesProvider));
}

} // namespace

PinLegacyGate::PinLegacyGate(core::state::Container &container, std::string accountId,
    std::string deviceSecret, std::function<void()> cancelGate)
    : m_container(container)
    , m_accountId(std::move(accountId))
    , m_deviceSecret(std::move(deviceSecret))
    , m_cancelGate(std::move(cancelGate))
{ }

PinLegacyGate::~PinLegacyGate()
{
    cancel();
}

std::shared_ptr<PinMigration> PinLegacyGate::migration()
{
    if (!m_migration) {
        PinMigration::Parts parts;
        parts.client = m_container.read(core::httpClientProvider);
        parts.deviceSecret = m_deviceSecret;
        parts.accountId = m_accountId;
        parts.store = m_container.read(pinPreferencesProvider);
        parts.native = m_container.read(pinNativeClientProvider);
        parts.barrier = m_container.read(core::session::pinOperationBarrierProvider);
        parts.history = legacyHistory(m_container, m_accountId, m_deviceSecret);
        if (const auto opener = m_container.read(pinHistoryOpenerProvider))
            parts.historyOpener = *opener;
        if (const auto move = m_container.read(pinUnprotectedMoveProvider); move && *move)
            parts.moveUnprotected = (*move)(m_accountId, m_deviceSecret);
        parts.cleanup = m_cancelGate;
        m_migration = PinMigration::make(std::move(parts));
    }
    return m_migration;
}

void PinLegacyGate::cancel()
{
    if (auto migration = std::exchange(m_migration, {}))
        migration->cancel();
    m_status.reset();
}

QCoro::Task<PinGateStatus> PinLegacyGate::status()
{
    const PinUnlockService service(m_container.read(core::httpClientProvider), m_deviceSecret,
        m_accountId, m_container.read(pinPreferencesProvider),
        legacyHistory(m_container, m_accountId, m_deviceSecret));
    const auto legacy = co_await service.status();
    PinGateStatus status {legacy.configured, legacy.lockedUntil, legacy.accountPinChanged};
    m_status = status;
    co_return status;
}

QCoro::Task<void> PinLegacyGate::skip()
{
    if (!m_status || m_status->configured)
        throw core::session::PinProtocolFailure(
            "migrationRequired", "Обновите состояние защиты устройства.");
    const auto moving = migration();
    auto access = co_await moving->skip();
    struct Dispose
    {
        PinUnprotectedAccess &access;
        ~Dispose() { access.dispose(); }
    } disposing {access};
    if (m_migration != moving || !access.current())
        co_return;
    m_container.read(pinSessionProvider)->unlockUnprotected(access);
    cancel();
    try {
        co_await m_container.read(pinPreferencesProvider)
            ->write(pinOfferDismissedKey(m_accountId), "1");
    } catch (...) {
        // Only spares the owner the offer next time.
    }
}

QCoro::Task<void> PinLegacyGate::confirm(
    std::string legacyPin, std::optional<std::string> accountPin)
{
    const auto moving = migration();
    co_await moving->authenticate(std::move(legacyPin), std::move(accountPin));
}

QCoro::Task<void> PinLegacyGate::openProtocol(
    std::shared_ptr<PinMigration> moving, PinProtocolUnlock unlock)
{
    const auto api = std::make_shared<const PinProtocolApi>(
        m_container.read(core::httpClientProvider), m_deviceSecret);
    if (m_migration != moving || !unlock.current()) {
        auto grant = unlock.access.grant.copy();
        unlock.dispose();
        try {
            co_await api->close(std::move(grant));
        } catch (...) {
            // A late grant runs out by itself.
        }
        co_return;
    }
    m_container.read(pinSessionProvider)->unlockProtocol(unlock, api);
    unlock.dispose();
    cancel();
}

QCoro::Task<void> PinLegacyGate::completeMigration(std::string newPin)
{
    const auto moving = migration();
    auto unlock = co_await moving->migrate(std::move(newPin));
    co_await openProtocol(moving, std::move(unlock));
}

QCoro::Task<void> PinLegacyGate::setUpFirstPin(std::string newPin)
{
    const auto moving = migration();
    auto unlock = co_await moving->setup(std::move(newPin));
    co_await openProtocol(moving, std::move(unlock));
}

} // namespace pin
