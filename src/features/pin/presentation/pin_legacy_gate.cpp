/*
 * Takes a device from the legacy PIN, or from having no PIN, to an open session. One PinMigration,
 * made on first need, carries the state between the steps: the legacy status is read, then the
 * owner either confirms the old PIN and chooses a new one, removes it, sets a first PIN or
 * declines. A result that arrives after a cancel is discarded, which is recognised by comparing
 * the migration that produced it with the current one. The second half adapts this to the gate's
 * route interface and supplies the functions that move to, and open, a device without PIN.
 */
#include "features/pin/presentation/pin_legacy_gate.h"

#include "core/network/http_client_provider.h"
#include "core/session/pin_operation_barrier.h"
#include "core/session/pin_protocol_failure.h"
#include "core/state/container.h"
#include "core/storage/key_value_store.h"
#include "features/pin/application/pin_history_hooks.h"
#include "features/pin/application/pin_providers.h"
#include "features/pin/application/pin_unprotected_service.h"
#include "features/pin/data/pin_configuration_api.h"
#include "features/pin/data/pin_native_client.h"
#include "features/pin/data/pin_protocol_api.h"
#include "features/pin/data/pin_transition_store.h"
#include "features/pin/legacy/legacy_pin_history.h"
#include "features/pin/legacy/pin_unlock_service.h"
#include "features/pin/presentation/pin_gate_services.h"

namespace pin {

// The default is an empty factory, which migration() tests for and then leaves the part unset;
// installPinLegacyRoute puts the working one in its place.
const core::state::Provider<PinUnprotectedMoveFactory> pinUnprotectedMoveProvider {
    "pinUnprotectedMove",
    [](core::state::Ref &) { return std::make_shared<PinUnprotectedMoveFactory>(); }};

const core::state::Provider<PinUnprotectedOpenFactory> pinUnprotectedOpenProvider {
    "pinUnprotectedOpen",
    [](core::state::Ref &) { return std::make_shared<PinUnprotectedOpenFactory>(); }};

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
    // Made once and kept, because the steps build on each other: completeMigration passes just the
    // new PIN and so depends on the object that confirm() authenticated. After cancel() the next
    // call makes a new one that knows nothing of an earlier confirmation.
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
        if (const auto open = m_container.read(pinUnprotectedOpenProvider); open && *open)
            parts.openUnprotected = (*open)(m_accountId, m_deviceSecret);
        // Copied, not moved: a migration made after a cancel needs the same callback again.
        parts.cleanup = m_cancelGate;
        m_migration = PinMigration::make(std::move(parts));
    }
    return m_migration;
}

void PinLegacyGate::cancel()
{
    // The member is emptied before the migration is told, so a nested cancel() finds nothing left
    // to do. It also makes the pointer comparison fail in any step still awaiting, which then
    // opens no session.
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
    // Filled by position, so the order of the fields in PinGateStatus matters here. The copy kept
    // in m_status is what skip() checks later.
    PinGateStatus status {legacy.configured, legacy.lockedUntil, legacy.accountPinChanged};
    m_status = status;
    co_return status;
}

QCoro::Task<void> PinLegacyGate::skip()
{
    // Declining is for a device without a legacy PIN, so status() must have run since the last
    // cancel() and must have found none configured. Tested before a migration is made.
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
    // If cancel() ran during the await, m_migration is null or already a newer object, while
    // `moving` still points at the old one. The access is then disposed by the guard and the
    // session stays as it was.
    if (m_migration != moving || !access.current())
        co_return;
    m_container.read(pinSessionProvider)->unlockUnprotected(access);
    // The session is opened before cancel(), which drops the migration and the remembered status.
    // The marker comes last because the device is already open by then and a failed write must not
    // undo that.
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
    // Opens no session: what the confirmation yields stays inside the migration for
    // completeMigration or removeMigrationPin.
    co_await moving->authenticate(std::move(legacyPin), std::move(accountPin));
}

QCoro::Task<void> PinLegacyGate::openProtocol(
    std::shared_ptr<PinMigration> moving, PinProtocolUnlock unlock)
{
    const auto api = std::make_shared<const PinProtocolApi>(
        m_container.read(core::httpClientProvider), m_deviceSecret);
    // The common end of a migration and a first set-up. For a late result it is not enough to drop
    // the unlock, because the server has already issued a grant; that is handed back.
    if (m_migration != moving || !unlock.current()) {
        // Copied before dispose(), as close() still needs the grant afterwards.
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
    // Disposed only after the session has read it; `moving` keeps the migration itself alive while
    // cancel() lets go of the member.
    unlock.dispose();
    cancel();
}

QCoro::Task<void> PinLegacyGate::completeMigration(std::string newPin)
{
    const auto moving = migration();
    auto unlock = co_await moving->migrate(std::move(newPin));
    co_await openProtocol(moving, std::move(unlock));
}

QCoro::Task<void> PinLegacyGate::removeMigrationPin()
{
    const auto moving = migration();
    auto access = co_await moving->remove();
    struct Dispose
    {
        PinUnprotectedAccess &access;
        ~Dispose() { access.dispose(); }
    } disposing {access};
    // Besides a cancelled migration and an access that is no longer current, an access already
    // disposed is turned away before the session reads it.
    if (m_migration != moving || access.disposed || !access.current())
        co_return;
    m_container.read(pinSessionProvider)->unlockUnprotected(access);
    cancel();
}

QCoro::Task<void> PinLegacyGate::setUpFirstPin(std::string newPin)
{
    const auto moving = migration();
    auto unlock = co_await moving->setup(std::move(newPin));
    co_await openProtocol(moving, std::move(unlock));
}

namespace {

// The gate's legacy route over PinLegacyGate.
class LegacyRoute final : public PinLegacyRoute
{
public:
    LegacyRoute(core::state::Container &container, const PinGateAccount &account,
        std::function<void()> cancelGate)
        : m_gate(std::make_shared<PinLegacyGate>(
            container, account.accountId, account.deviceSecret, std::move(cancelGate)))
    { }

    QCoro::Task<PinGateStatus> status() override
    {
        // The step uses the gate's members after its awaits, so this frame holds its own pointer:
        // the gate then survives even if the route is destroyed meanwhile. The other coroutines
        // below do the same.
        const auto gate = m_gate;
        auto status = co_await gate->status();
        co_return status;
    }
    QCoro::Task<void> skip() override
    {
        const auto gate = m_gate;
        co_await gate->skip();
    }
    QCoro::Task<void> confirm(std::string pin, std::optional<std::string> accountPin) override
    {
        const auto gate = m_gate;
        co_await gate->confirm(std::move(pin), std::move(accountPin));
    }
    QCoro::Task<void> completeMigration(std::string newPin) override
    {
        const auto gate = m_gate;
        co_await gate->completeMigration(std::move(newPin));
    }
    QCoro::Task<void> removeMigrationPin() override
    {
        const auto gate = m_gate;
        co_await gate->removeMigrationPin();
    }
    QCoro::Task<void> setUpFirstPin(std::string newPin) override
    {
        const auto gate = m_gate;
        co_await gate->setUpFirstPin(std::move(newPin));
    }
    void cancel() override { m_gate->cancel(); }
    bool removalHeld() const override { return m_gate->removalHeld(); }
    bool configurationStarted() const override { return m_gate->configurationStarted(); }

private:
    std::shared_ptr<PinLegacyGate> m_gate;
};

std::shared_ptr<PinUnprotectedService> unprotectedService(core::state::Container *container,
    const std::string &accountId, const std::string &deviceSecret, const std::string &deviceId,
    std::shared_ptr<core::KeyValueStore> store)
{
    const auto opener = container->read(pinHistoryOpenerProvider);
    return PinUnprotectedService::make(container->read(core::httpClientProvider), deviceSecret,
        accountId, deviceId, std::move(store),
        container->read(core::session::pinOperationBarrierProvider),
        opener ? *opener : PinHistoryOpener());
}

// Takes its strings by value: they must live in this frame while the status is awaited, whatever
// happens to the caller's copies.
QCoro::Task<bool> legacyPinConfigured(
    core::state::Container *container, std::string accountId, std::string deviceSecret)
{
    const PinUnlockService legacy(container->read(core::httpClientProvider), deviceSecret,
        accountId, container->read(pinPreferencesProvider),
        legacyHistory(*container, accountId, deviceSecret));
    const auto status = co_await legacy.status();
    co_return status.configured;
}

using KeptService = std::shared_ptr<std::shared_ptr<PinUnprotectedService>>;

QCoro::Task<PinUnprotectedAccess> moveWithoutPin(core::state::Container *container,
    std::string accountId, std::string deviceSecret, std::string deviceId, KeptService kept,
    core::SecretBytes localKey, PinLegacyHistory::Held history)
{
    // `kept` is a slot shared with the mover's pending and cancel functions. The first move fills
    // it and a repeated one finds the same service, with the state it holds; after a cancel the
    // slot is empty and a new service is made.
    if (!*kept)
        *kept = unprotectedService(
            container, accountId, deviceSecret, deviceId, container->read(pinPreferencesProvider));
    // Held separately, because a cancel may empty the slot while this move is still waiting.
    const auto service = *kept;
    // Handed over as a function, not as an answer, so the service gets a newly read status at the
    // moment it asks.
    const PinUnprotectedService::LegacyCheck legacyConfigured
        = [container, accountId, deviceSecret] {
              return legacyPinConfigured(container, accountId, deviceSecret);
          };
    auto access = co_await service->migrate(std::move(localKey), history.binding, legacyConfigured);
    co_return access;
}

// After the server's switch the device has no record of the new revision until it is made from
// the transition record, whose removal key the server keeps for that revision.
QCoro::Task<PinUnprotectedAccess> openWithoutPin(core::state::Container *container,
    std::string accountId, std::string deviceSecret, std::string deviceId,
    std::shared_ptr<core::KeyValueStore> store, PinTransitionToken held)
{
    const auto client = container->read(core::httpClientProvider);
    const PinProtocolApi api(client, deviceSecret);
    const auto status = co_await api.status();
    const PinUnprotectedStore local(store, accountId, deviceId);
    const auto existing = co_await local.readEntry(local.stagedName());
    const auto current = co_await local.readEntry(local.name());
    // Either entry will do if its revision equals the server's. With the server at 5, a staged
    // entry of 5 is enough, while a current entry of 4 alone leads to the recovery below.
    const bool found = (existing && existing->identity.revision == status.revision)
        || (current && current->identity.revision == status.revision);
    if (!found) {
        const PinConfigurationApi configuration(client, deviceSecret, accountId, deviceId);
        auto recovered = co_await configuration.recoverUnprotected(status.revision);
        const PinTransitionStore transitions(store, accountId, deviceId);
        // The second half of the pair is used up here; the first is needed again to stage the
        // entry.
        auto key = co_await transitions.open(recovered.first, std::move(recovered.second));
        // Staged before open() runs, so that an entry of the server's revision exists by then. If
        // open() fails, the next attempt finds this entry and skips the recovery.
        co_await local.stage(recovered.first, std::move(key));
    }
    const auto service = unprotectedService(container, accountId, deviceSecret, deviceId, store);
    auto access = co_await service->open(std::move(held));
    co_return access;
}

} // namespace

void installPinLegacyRoute(core::state::Container &container)
{
    // The functions below keep this bare address, so they must not be called once the container is
    // gone.
    auto *owner = &container;
    container.overrideWithValue(pinLegacyRouteProvider,
        std::make_shared<PinLegacyRouteFactory>(
            [owner](const PinGateAccount &account, std::function<void()> cancelGate) {
                return std::make_shared<LegacyRoute>(*owner, account, std::move(cancelGate));
            }));
    container.overrideWithValue(pinUnprotectedMoveProvider,
        std::make_shared<PinUnprotectedMoveFactory>([owner](std::string accountId,
                                                        std::string deviceSecret) {
            // One slot for each mover, empty at first, since the device id needed to make the
            // service arrives with the move itself. Until then, and after a cancel, pending()
            // answers false.
            const auto kept = std::make_shared<std::shared_ptr<PinUnprotectedService>>();
            PinUnprotectedMover mover;
            mover.move = [owner, accountId, deviceSecret, kept](std::string deviceId, std::int64_t,
                             core::SecretBytes localKey, PinLegacyHistory::Held history) {
                // This lambda is no coroutine: it passes its captures by value into the frame of
                // moveWithoutPin, so the task does not depend on the mover living on.
                return moveWithoutPin(owner, accountId, deviceSecret, std::move(deviceId), kept,
                    std::move(localKey), std::move(history));
            };
            mover.pending = [kept] { return *kept && (*kept)->pending(); };
            mover.cancel = [kept] {
                // Emptied first, then cancelled, so pending() is already false while the service
                // winds down.
                if (const auto service = std::exchange(*kept, {}))
                    service->cancel();
            };
            return mover;
        }));
    container.overrideWithValue(pinUnprotectedOpenProvider,
        std::make_shared<PinUnprotectedOpenFactory>(
            [owner](std::string accountId, std::string deviceSecret) {
                return PinUnprotectedOpen(
                    [owner, accountId, deviceSecret](std::string deviceId,
                        std::shared_ptr<core::KeyValueStore> store, PinTransitionToken held) {
                        // Nothing is kept between calls here: each opening builds its own service
                        // from the store it is given.
                        return openWithoutPin(owner, accountId, deviceSecret, std::move(deviceId),
                            std::move(store), std::move(held));
                    });
            }));
}

} // namespace pin
