/*
 * Carries the PIN gate's requests to the services that talk to the server and puts a successful
 * opening into the session. Services are made on first use and kept until the attempt ends:
 * cancel() raises m_attempt, drops them and releases the barrier entry. Device-PIN requests
 * therefore note m_attempt, wait for the device id, compare the number, register with the barrier
 * and only then run a service. Legacy requests go to a route made by a factory from the container,
 * which is empty by default. PIN management gets its own opener for devices without PIN, separate
 * from the gate's attempts.
 */
#include "features/pin/presentation/pin_gate_services.h"

#include "core/diagnostics/client_diagnostics.h"
#include "core/diagnostics/global_diagnostics.h"
#include "core/network/http_client_provider.h"
#include "core/session/pin_operation_barrier.h"
#include "core/session/pin_protocol_failure.h"
#include "core/state/container.h"
#include "core/storage/key_value_store.h"
#include "features/accounts/application/account_providers.h"
#include "features/pin/application/pin_configuration_service.h"
#include "features/pin/application/pin_history_hooks.h"
#include "features/pin/application/pin_management_hooks.h"
#include "features/pin/application/pin_protocol_recovery.h"
#include "features/pin/application/pin_protocol_unlock_service.h"
#include "features/pin/application/pin_providers.h"
#include "features/pin/application/pin_unprotected_service.h"
#include "features/pin/data/pin_configuration_api.h"
#include "features/pin/data/pin_envelope_store.h"
#include "features/pin/data/pin_protocol_api.h"

#include <QLoggingCategory>
#include <QPointer>

Q_LOGGING_CATEGORY(lcPinGate, "pin.gate")

namespace pin {

using core::session::PinProtocolFailure;

// The default is a valid pointer to an empty function, so a reader tests *factory and not the
// pointer. While it stays empty, legacyRoute() throws.
const core::state::Provider<PinLegacyRouteFactory> pinLegacyRouteProvider {
    "pinLegacyRoute", [](core::state::Ref &) { return std::make_shared<PinLegacyRouteFactory>(); }};

const core::state::Provider<PinAlertMaterialFactory> pinAlertMaterialProvider {"pinAlertMaterial",
    [](core::state::Ref &) { return std::make_shared<PinAlertMaterialFactory>(); }};

namespace {

// Shared by legacyRoute() when no factory is installed and by the PinLegacyRoute methods that a
// route does not override, so the gate sees the same failure code in both cases.
PinProtocolFailure legacyUnavailable()
{
    return PinProtocolFailure("migrationRequired", "Обновите состояние защиты устройства.");
}

// The alert area's builder, or a quiet failure without it (the caller then sends the empty
// material).
QCoro::Task<api::EmergencyMaterial> buildMaterial(std::shared_ptr<PinAlertMaterialFactory> material,
    std::string accountId, std::string deviceId, PinProtocolAttempt attempt,
    core::SecretBytes localKey, std::function<bool()> current, std::function<core::UtcTime()> clock)
{
    // This is a coroutine body, so the exception is stored in the task and reaches whoever awaits
    // it, not the code that made the call.
    if (!*material)
        throw std::runtime_error("EMERGENCY_BUILD_FAILED");
    // Named before the wait: g++ 12 destroys the arguments made inside a co_await twice when the
    // call throws, and a failed build throws.
    auto building = (*material)(std::move(accountId), std::move(deviceId), std::move(attempt),
        std::move(localKey), std::move(current), std::move(clock));
    auto built = co_await std::move(building);
    co_return built;
}

// One opening for PIN management; the service stays with the opener, so that the access it gives
// stays current while management takes it into the session.
QCoro::Task<PinUnprotectedAccess> openForManagement(
    std::shared_ptr<std::shared_ptr<PinUnprotectedService>> kept,
    std::shared_ptr<PinUnprotectedService> service, PinTransitionToken held)
{
    *kept = service;
    // The service is already in the kept slot here, so it outlives this coroutine whether open
    // succeeds or throws.
    auto access = co_await service->open(std::move(held));
    co_return access;
}

} // namespace

// Works in two levels: the installed factory takes the ids and returns an opener, and the opener
// takes the store and the transition token and starts the opening.
void installPinUnprotectedOpener(core::state::Container &container)
{
    // The container is captured by raw pointer, so it must outlive the factory and the openers
    // made from it.
    container.overrideWithValue(pinUnprotectedOpenerProvider,
        std::make_shared<PinUnprotectedOpenerFactory>(
            [owner = &container](const std::string &accountId, const std::string &deviceId) {
                // One slot for each opener. Copies of the inner lambda copy the pointer and share
                // the slot, so a second opening replaces the service of the first.
                const auto kept = std::make_shared<std::shared_ptr<PinUnprotectedService>>();
                // Not a coroutine itself: it passes what openForManagement needs as parameters, so
                // the waiting task does not depend on this lambda's captures. The checks inside
                // throw straight to the caller, before a task exists.
                return PinUnprotectedOpener([owner, accountId, deviceId, kept](
                                                std::shared_ptr<core::KeyValueStore> store,
                                                PinTransitionToken held) {
                    const auto account = owner->read(accounts::activeAccountProvider);
                    // The account is read at the time of opening, not when the opener was made. If
                    // the opener was made for account A and B is active now, this stops before B's
                    // secret is used with A's id.
                    if (!account || account->id != accountId)
                        throw PinProtocolFailure("cancelled", "Операция отменена.");
                    const auto opener = owner->read(pinHistoryOpenerProvider);
                    auto service = PinUnprotectedService::make(
                        owner->read(core::httpClientProvider),
                        std::string(account->deviceSecret.text()), accountId, deviceId,
                        std::move(store), owner->read(core::session::pinOperationBarrierProvider),
                        *opener ? *opener : PinHistoryOpener());
                    return openForManagement(kept, std::move(service), std::move(held));
                });
            }));
}

std::shared_ptr<PinGateServices> PinGateServices::make(
    core::state::Container &container, PinGateAccount account)
{
    // The constructor is private, so std::make_shared cannot reach it. The object must be owned by
    // a shared_ptr because its methods call shared_from_this() and weak_from_this().
    return std::shared_ptr<PinGateServices>(new PinGateServices(container, std::move(account)));
}

// m_api reads the secret out of m_account, which works because m_account is declared before it.
// The container is kept by reference and must outlive the gate.
PinGateServices::PinGateServices(core::state::Container &container, PinGateAccount account)
    : m_container(container)
    , m_account(std::move(account))
    , m_api(std::make_shared<PinProtocolApi>(
          container.read(core::httpClientProvider), m_account.deviceSecret))
{ }

PinGateServices::~PinGateServices()
{
    // By now the weak pointers to this object have expired, so callbacks that lock one find
    // nothing and do not run the gate's cancel step.
    cancel();
}

void PinGateServices::rebind(PinGateAccount account)
{
    // Must come before the account changes: the kept services were built with the old secret, and
    // requests still waiting must find their attempt number out of date.
    cancel();
    m_account = std::move(account);
    // The API object is given the secret when it is made, so a changed secret needs a new one.
    m_api = std::make_shared<PinProtocolApi>(
        m_container.read(core::httpClientProvider), m_account.deviceSecret);
}

QCoro::Task<PinProtocolStatus> PinGateServices::protocolStatus()
{
    // Keeps the object alive across the waits below; the coroutine itself holds only a plain this.
    const auto self = shared_from_this();
    // Taken before the first wait. If it is 3 and cancel() runs meanwhile, m_attempt is 4 and the
    // comparison after the wait fails.
    const std::uint64_t attempt = m_attempt;
    auto status = co_await m_api->status();
    if (status.configured && !status.migrationRequired) {
        // From here the gate waits for the PIN: a clean-up of the account meanwhile must cancel
        // the attempt, not find it later.
        const std::string device = co_await deviceId();
        // Without this check a cancelled attempt would register with the barrier again and refill
        // m_unlock after cancel() had cleared it.
        if (attempt != m_attempt)
            throw PinProtocolFailure("cancelled", "Вход отменён.");
        ownBarrier();
        // Called for its side effect: the service is stored in m_unlock, where unlock() finds it.
        unlockService(device);
    }
    co_return status;
}

// Asks the server on each call; the id is not cached here.
QCoro::Task<std::string> PinGateServices::deviceId()
{
    auto device = co_await m_api->currentDevice();
    co_return device;
}

void PinGateServices::ownBarrier()
{
    // Keyed by the gate: a second load before the next cancel registers nothing more.
    const std::weak_ptr<PinGateServices> weak = weak_from_this();
    // own() returns the function that takes the entry back, and cancel() calls it. The entry holds
    // the gate weakly, so a registration does not keep a closed gate alive.
    m_barrierRelease = m_container.read(core::session::pinOperationBarrierProvider)
                           ->own(m_account.accountId, this, [weak]() -> QCoro::Task<void> {
                               if (const auto self = weak.lock(); self && self->m_cancelGate)
                                   self->m_cancelGate();
                               co_return;
                           });
}

core::DiagnosticFailure alertMaterialDiagnostic(std::string_view code)
{
    const auto failure = core::failureOfWireCode(code);
    // A code passes only if the lookup knows it, the failure found has exactly the same wire code,
    // and it starts with EMERGENCY_. A code such as "timeout" fails the last test and becomes
    // emergencyBuildFailed.
    if (failure && core::wireCode(*failure) == std::string_view(code)
        && std::string_view(code).starts_with("EMERGENCY_"))
        return *failure;
    return core::DiagnosticFailure::emergencyBuildFailed;
}

std::shared_ptr<PinProtocolUnlockService> PinGateServices::unlockService(
    const std::string &deviceId)
{
    // The deviceId argument counts only on the first call of an attempt. Later calls get the same
    // service until cancel() drops it.
    if (m_unlock)
        return m_unlock;
    const auto store = m_container.read(pinPreferencesProvider);
    const auto opener = m_container.read(pinHistoryOpenerProvider);
    const auto material = m_container.read(pinAlertMaterialProvider);
    // The gate owns the service and the service owns these callbacks, so a strong pointer in them
    // would form a cycle and neither would be freed.
    const std::weak_ptr<PinGateServices> weak = weak_from_this();
    PinProtocolUnlockService::Parts parts;
    parts.api = m_api;
    parts.native = m_container.read(pinNativeClientProvider);
    parts.envelopes = std::make_shared<PinEnvelopeStore>(store, m_account.accountId, deviceId);
    parts.barrier = m_container.read(core::session::pinOperationBarrierProvider);
    parts.accountId = m_account.accountId;
    parts.deviceId = deviceId;
    parts.clock = &core::UtcTime::now;
    // A panic unlock always has a builder; without the alert area it fails, and the unlock with
    // it, as any alert that cannot be built does.
    // The service belongs to this attempt: a cancel (a lock) forgets it and starts the next.
    const std::uint64_t attempt = m_attempt;
    // The ids are captured by value, so a build keeps the account and device it was made for even
    // if rebind() changes m_account.
    parts.materialBuilder = [material, weak, attempt, accountId = m_account.accountId, deviceId](
                                PinProtocolAttempt pinAttempt, core::SecretBytes localKey) {
        // Live while the gate's attempt that asked is, so that a lock stops the build with the
        // local key's copy at its next step; the PIN attempt's expiry the builder checks itself.
        std::function<bool()> current = [weak, attempt] {
            const auto self = weak.lock();
            // False when the gate is gone or has moved on: a builder made in attempt 3 gets false
            // once cancel() has raised the number to 4.
            return self && self->m_attempt == attempt;
        };
        return buildMaterial(material, accountId, deviceId, std::move(pinAttempt),
            std::move(localKey), std::move(current), &core::UtcTime::now);
    };
    // The holder may contain an empty function; an empty PinHistoryOpener is then passed on.
    parts.recovery
        = std::make_shared<PinProtocolRecovery>(store, *opener ? *opener : PinHistoryOpener());
    parts.onCancel = [weak] {
        if (const auto self = weak.lock(); self && self->m_cancelGate)
            self->m_cancelGate();
    };
    const auto diagnostics = m_container.read(core::clientDiagnosticsProvider);
    // Captures diagnostics and not the gate, so a report can still be made after the gate is gone.
    // The log and the report both use the mapped failure, so the raw string goes to neither.
    parts.reportQuietly = [diagnostics](const std::string &code) {
        const auto failure = alertMaterialDiagnostic(code);
        qCWarning(lcPinGate) << "alert material:" << core::wireCode(failure);
        // Detached, so the unlock does not wait for the report.
        if (diagnostics)
            core::detach(diagnostics->report(failure, core::DiagnosticStage::pinUnlock));
    };
    m_unlock = PinProtocolUnlockService::make(std::move(parts));
    return m_unlock;
}

std::shared_ptr<PinLegacyRoute> PinGateServices::legacyRoute()
{
    // The route is kept for the attempt because removalHeld() and configurationStarted() answer
    // from it; a new route for each call would lose that state.
    if (m_legacy)
        return m_legacy;
    const auto factory = m_container.read(pinLegacyRouteProvider);
    if (!*factory)
        throw legacyUnavailable();
    const std::weak_ptr<PinGateServices> weak = weak_from_this();
    // The route gets the account as it is now. rebind() drops the route through cancel(), so the
    // next call makes one for the new secret.
    m_legacy = (*factory)(m_account, [weak] {
        if (const auto self = weak.lock(); self && self->m_cancelGate)
            self->m_cancelGate();
    });
    return m_legacy;
}

QCoro::Task<PinGateStatus> PinGateServices::legacyStatus()
{
    // The local pointer keeps the route alive during the wait, since cancel() may reset m_legacy
    // meanwhile. The forwarding methods below do the same.
    const auto route = legacyRoute();
    auto status = co_await route->status();
    co_return status;
}

QCoro::Task<bool> PinGateServices::offerDismissed()
{
    const auto store = m_container.read(pinPreferencesProvider);
    const std::string key = pinOfferDismissedKey(m_account.accountId);
    const auto marker = co_await store->read(key);
    // Only the presence of the key counts, not its value.
    co_return marker.has_value();
}

QCoro::Task<void> PinGateServices::writeOfferDismissed()
{
    // Runs after the session has been opened, so a storage error must not turn a successful
    // decline into a failed one.
    try {
        const auto store = m_container.read(pinPreferencesProvider);
        const std::string key = pinOfferDismissedKey(m_account.accountId);
        co_await store->write(key, "1");
    } catch (...) {
        // Only a convenience: the offer shows once more.
    }
}

// Default for routes that do not support this step; the three defaults below work the same way.
QCoro::Task<void> PinLegacyRoute::confirm(std::string, std::optional<std::string>)
{
    throw legacyUnavailable();
    // Never reached, but it makes the body a coroutine. Without it the exception would leave at
    // the call and not through the returned task.
    co_return;
}

QCoro::Task<void> PinLegacyRoute::completeMigration(std::string)
{
    throw legacyUnavailable();
    co_return;
}

QCoro::Task<void> PinLegacyRoute::removeMigrationPin()
{
    throw legacyUnavailable();
    co_return;
}

QCoro::Task<void> PinLegacyRoute::setUpFirstPin(std::string)
{
    throw legacyUnavailable();
    co_return;
}

// This and the other forwarding methods do not compare m_attempt; a cancel reaches the route
// through its own cancel().
QCoro::Task<void> PinGateServices::confirmLegacyPin(
    std::string pin, std::optional<std::string> accountPin)
{
    const auto route = legacyRoute();
    co_await route->confirm(std::move(pin), std::move(accountPin));
}

QCoro::Task<void> PinGateServices::completeMigration(std::string newPin)
{
    const auto route = legacyRoute();
    co_await route->completeMigration(std::move(newPin));
}

QCoro::Task<void> PinGateServices::removeMigrationPin()
{
    const auto route = legacyRoute();
    co_await route->removeMigrationPin();
}

QCoro::Task<void> PinGateServices::setUpLegacyFirstPin(std::string newPin)
{
    const auto route = legacyRoute();
    co_await route->setUpFirstPin(std::move(newPin));
}

QCoro::Task<void> PinGateServices::skip()
{
    const auto route = legacyRoute();
    co_await route->skip();
}

// False means that no clean-up was running and nothing was waited for; true means that one was
// running and has finished.
QCoro::Task<bool> PinGateServices::cleanupEnded()
{
    const auto self = shared_from_this();
    const auto barrier = m_container.read(core::session::pinOperationBarrierProvider);
    if (!barrier->isCleaning(m_account.accountId))
        co_return false;
    co_await barrier->cleaned(m_account.accountId);
    co_return true;
}

QCoro::Task<void> PinGateServices::openUnprotected()
{
    const auto self = shared_from_this();
    const std::uint64_t attempt = m_attempt;
    const std::string device = co_await deviceId();
    if (attempt != m_attempt)
        throw PinProtocolFailure("cancelled", "Вход отменён.");
    ownBarrier();
    // A service left by an opening that failed in the same attempt is used again.
    if (!m_unprotected)
        m_unprotected = PinUnprotectedService::make(m_container.read(core::httpClientProvider),
            m_account.deviceSecret, m_account.accountId, device,
            m_container.read(pinPreferencesProvider),
            m_container.read(core::session::pinOperationBarrierProvider),
            *m_container.read(pinHistoryOpenerProvider));
    const auto service = m_unprotected;
    PinUnprotectedAccess access = co_await service->open();
    // Both tests are needed: the first tells whether the gate has moved on, the second whether the
    // access itself still holds. If either fails, the access is disposed of and the method returns
    // without an error, unlike unlock().
    if (attempt == m_attempt && access.current()) {
        m_container.read(pinSessionProvider)->unlockUnprotected(access);
        // Cancelled only after the session has taken the access.
        service->cancel();
        m_unprotected.reset();
    }
    access.dispose();
}

QCoro::Task<void> PinGateServices::unlock(std::string pin, std::int64_t revision)
{
    const auto self = shared_from_this();
    const std::uint64_t attempt = m_attempt;
    const std::string device = co_await deviceId();
    if (attempt != m_attempt)
        throw PinProtocolFailure("cancelled", "Вход отменён.");
    ownBarrier();
    // Usually the service that protocolStatus() prepared; made here if there is none yet.
    const auto service = unlockService(device);
    auto secret = core::SecretBytes::fromText(pin);
    PinProtocolUnlock result = co_await service->unlock(std::move(secret), revision);
    std::fill(pin.begin(), pin.end(), '\0');
    if (attempt != m_attempt || !result.current()) {
        // Too late for this gate: the grant goes back to the server, failures ignored.
        try {
            // close() gets a copy because it consumes its argument; the original stays in the
            // result until dispose().
            auto grant = result.access.grant.copy();
            co_await m_api->close(std::move(grant));
        } catch (...) { }
        result.dispose();
        // The caller sees a cancel even if the PIN was right, because the session was not opened.
        throw PinProtocolFailure("cancelled", "Вход отменён.");
    }
    try {
        m_container.read(pinSessionProvider)->unlockProtocol(result, m_api);
    } catch (...) {
        // Disposes of the result on this path too, then passes on the session's own error.
        result.dispose();
        throw;
    }
    result.dispose();
}

// Prepares a configuration, activates it, then unlocks with the same PIN. The attempt is checked
// after each wait, so a cancel stops the sequence before its next step.
QCoro::Task<void> PinGateServices::setUpFirstPin(std::string pin, std::int64_t revision)
{
    const auto self = shared_from_this();
    const std::uint64_t attempt = m_attempt;
    const std::string device = co_await deviceId();
    if (attempt != m_attempt)
        throw PinProtocolFailure("cancelled", "Вход отменён.");
    ownBarrier();
    // An empty factory and a factory that returns null both end as localProtectionMissing, before
    // a service or key is made.
    const auto binding = (*m_container.read(pinHistoryBindingProvider))
        ? (*m_container.read(pinHistoryBindingProvider))(m_account.accountId)
        : nullptr;
    if (!binding)
        throw PinProtocolFailure("localProtectionMissing", "Не удалось подготовить защиту PIN.");
    // Kept when activation throws, so a retry in the same attempt that finds it prepared goes
    // straight to activation.
    if (!m_configuration) {
        PinConfigurationService::Parts parts;
        parts.api
            = std::make_shared<PinConfigurationApi>(m_container.read(core::httpClientProvider),
                m_account.deviceSecret, m_account.accountId, device);
        parts.native = m_container.read(pinNativeClientProvider);
        parts.store = m_container.read(pinPreferencesProvider);
        parts.barrier = m_container.read(core::session::pinOperationBarrierProvider);
        parts.accountId = m_account.accountId;
        parts.deviceId = device;
        const std::weak_ptr<PinGateServices> weak = weak_from_this();
        // The attempt number is fixed when the service is made. That holds because cancel() also
        // drops the service, so a later attempt never reuses one with an old number.
        parts.current = [weak, attempt] {
            const auto alive = weak.lock();
            return alive && alive->m_attempt == attempt;
        };
        m_configuration = PinConfigurationService::make(std::move(parts));
    }
    const auto configuration = m_configuration;
    // A new device gets its own local key; the history key is wrapped under it for the new
    // revision, and every later unlock opens the same key from the PIN's envelope.
    if (!configuration->prepared()) {
        PinAuthority none;
        auto localKey = core::SecretBytes::random(32);
        // Made from the text without consuming it, since unlock() needs the PIN again at the end.
        auto secret = core::SecretBytes::fromText(pin);
        std::optional<core::SecretBytes> noPanic;
        co_await configuration->prepare(binding, std::move(localKey), std::move(secret), "setup",
            revision, std::move(none), std::move(noPanic));
        if (attempt != m_attempt)
            throw PinProtocolFailure("cancelled", "Вход отменён.");
    }
    PinAuthority none;
    co_await configuration->activate(std::move(none));
    if (attempt != m_attempt)
        throw PinProtocolFailure("cancelled", "Вход отменён.");
    m_configuration.reset();
    // Activation moves the configuration on by one: a device set up at revision 0 is unlocked at
    // revision 1. unlock() reads the attempt number and the device id afresh.
    co_await unlock(std::move(pin), revision + 1);
}

// Enrols the device without a PIN under a new random local key, then opens the session as
// openUnprotected() does.
QCoro::Task<void> PinGateServices::declineFirstPin(std::int64_t revision)
{
    const auto self = shared_from_this();
    const std::uint64_t attempt = m_attempt;
    const std::string device = co_await deviceId();
    if (attempt != m_attempt)
        throw PinProtocolFailure("cancelled", "Вход отменён.");
    ownBarrier();
    const auto bindingFactory = m_container.read(pinHistoryBindingProvider);
    const auto binding = *bindingFactory ? (*bindingFactory)(m_account.accountId) : nullptr;
    if (!binding)
        throw PinProtocolFailure("localProtectionMissing", "Не удалось подготовить защиту PIN.");
    if (!m_unprotected)
        m_unprotected = PinUnprotectedService::make(m_container.read(core::httpClientProvider),
            m_account.deviceSecret, m_account.accountId, device,
            m_container.read(pinPreferencesProvider),
            m_container.read(core::session::pinOperationBarrierProvider),
            *m_container.read(pinHistoryOpenerProvider));
    auto localKey = core::SecretBytes::random(32);
    const auto service = m_unprotected;
    PinUnprotectedAccess access
        = co_await service->enrollNew(std::move(localKey), binding, revision);
    if (attempt == m_attempt && access.current()) {
        m_container.read(pinSessionProvider)->unlockUnprotected(access);
        service->cancel();
        m_unprotected.reset();
        // Written only once the session is open, so a decline that failed or was cancelled leaves
        // no mark. Errors are swallowed inside, so dispose() below is still reached.
        co_await writeOfferDismissed();
    }
    access.dispose();
}

void PinGateServices::reportInvalidResponse(core::DiagnosticStage stage)
{
    const auto diagnostics = m_container.read(core::clientDiagnosticsProvider);
    if (diagnostics)
        core::detach(
            diagnostics->report(core::DiagnosticFailure::pinProtocolInvalidResponse, stage));
}

// Does nothing without a diagnostics client. The report is detached, so the gate neither waits for
// it nor sees its result.
void PinGateServices::reportFailure(std::exception_ptr failure, core::DiagnosticStage stage)
{
    const auto diagnostics = m_container.read(core::clientDiagnosticsProvider);
    if (diagnostics)
        core::detach(diagnostics->report(failure, stage));
}

// May be called repeatedly: with nothing kept, it only raises the attempt number. m_cancelGate
// stays set for later attempts.
void PinGateServices::cancel()
{
    // Comes first, so that code running during the steps below already sees the old attempt as
    // over.
    ++m_attempt;
    if (m_barrierRelease) {
        // Moved out and cleared before the call, so a nested cancel() cannot release twice. The
        // explicit null is needed because a moved-from std::function has no guaranteed state.
        const auto release = std::move(m_barrierRelease);
        m_barrierRelease = nullptr;
        release();
    }
    if (m_unlock) {
        m_unlock->cancel();
        m_unlock.reset();
    }
    if (m_configuration) {
        // Its cancel only waits for a running step; nothing here waits for it.
        core::detach(m_configuration->cancel());
        m_configuration.reset();
    }
    if (m_unprotected) {
        m_unprotected->cancel();
        m_unprotected.reset();
    }
    if (m_legacy) {
        m_legacy->cancel();
        m_legacy.reset();
    }
}

} // namespace pin
