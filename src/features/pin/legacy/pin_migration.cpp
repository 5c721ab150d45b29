/*
 * Moves an account on this device from the four-digit PIN, or from no PIN, to a six-digit PIN or
 * to work without one. authenticate, or initializeWithoutPin inside setup and skip, first collects
 * the local key, the opened history, the server revision and the device id; migrate, remove and
 * skip then use them up. Public operations pass through run, which admits one at a time under the
 * account's barrier, while the methods ending in Now do the work. cancel raises m_generation, and
 * steps compare it after their waits so that a cancelled attempt stops. Many failures keep the
 * collected state, so a call can be repeated.
 */
#include "features/pin/legacy/pin_migration.h"

#include "core/session/pin_operation_barrier.h"
#include "core/session/pin_protocol_failure.h"
#include "features/pin/application/pin_configuration_service.h"
#include "features/pin/application/pin_protocol_recovery.h"
#include "features/pin/application/pin_protocol_unlock_service.h"
#include "features/pin/application/pin_transition_lock.h"
#include "features/pin/data/pin_configuration_api.h"
#include "features/pin/data/pin_envelope_store.h"
#include "features/pin/data/pin_guarded_store.h"
#include "features/pin/data/pin_protocol_api.h"
#include "features/pin/data/pin_transition_store.h"
#include "features/pin/domain/pin_bytes.h"
#include "features/pin/legacy/pin_unlock_service.h"

namespace pin {

namespace {

using core::session::PinProtocolFailure;

PinProtocolFailure cancelled()
{
    return PinProtocolFailure("cancelled", "Переход на новый PIN отменён.");
}

PinProtocolFailure stateChanged()
{
    return PinProtocolFailure(
        "migrationRequired", "Состояние устройства изменилось. Повторите вход.");
}

// Hands out a separate copy, so the proof in m_result remains for the next request or a retry.
std::optional<core::SecretBytes> copyOf(const std::optional<core::SecretBytes> &bytes)
{
    if (!bytes)
        return std::nullopt;
    return bytes->copy();
}

// Swallows every failure, so the caller can go on to rethrow the error that made it close the
// grant.
QCoro::Task<void> closeQuietly(std::shared_ptr<const PinProtocolApi> api, core::SecretBytes grant)
{
    try {
        co_await api->close(std::move(grant));
    } catch (...) {
        // The grant runs out by itself; a late close is a courtesy.
    }
}

} // namespace

// Instances must be owned by a shared_ptr, because run calls shared_from_this.
std::shared_ptr<PinMigration> PinMigration::make(Parts parts)
{
    return std::shared_ptr<PinMigration>(new PinMigration(std::move(parts)));
}

PinMigration::PinMigration(Parts parts)
    : m_parts(std::move(parts))
    , m_api(std::make_shared<PinProtocolApi>(m_parts.client, m_parts.deviceSecret))
{ }

PinMigration::~PinMigration()
{
    cancel();
}

// False again after a finished or cancelled migration: those drop the result and the history,
// while the revision and device id stay behind.
bool PinMigration::prepared() const
{
    return m_result && m_history && m_revision && m_deviceId;
}

void PinMigration::check(std::uint64_t generation) const
{
    if (generation != m_generation)
        throw cancelled();
}

// Gives the history a check to call during its own waits. The reference is weak, so holding the
// check does not keep the migration alive; once the migration is gone it reports a cancellation.
std::function<void()> PinMigration::currentCheck(std::uint64_t generation) const
{
    return [weak = weak_from_this(), generation] {
        const auto self = weak.lock();
        if (!self)
            throw cancelled();
        self->check(generation);
    };
}

void PinMigration::dropResult()
{
    if (m_result)
        m_result->dispose();
    m_result.reset();
}

void PinMigration::dropHistory()
{
    if (m_history && m_history->dispose)
        m_history->dispose();
    m_history.reset();
}

void PinMigration::cancel()
{
    // Raised before anything is released, so a suspended step that resumes later finds a different
    // number. m_running is left alone: a cancelled operation still blocks new ones until it has
    // unwound.
    ++m_generation;
    // Each callback or service is taken out of its member before it is called, so a cancel that
    // comes back in here finds it empty and does not repeat it.
    if (auto release = std::exchange(m_barrierRelease, {}))
        release();
    dropResult();
    dropHistory();
    if (auto configuration = std::exchange(m_configuration, {}))
        configuration->cancel();
    if (auto unlock = std::exchange(m_unlock, {}))
        unlock->cancel();
    if (m_parts.moveUnprotected.cancel)
        m_parts.moveUnprotected.cancel();
    m_stagedPin.reset();
    m_ticketRevision.reset();
    if (m_removalTicket)
        m_removalTicket->dispose();
    m_removalTicket.reset();
    m_removalSent = false;
}

// The form of cancel that the barrier triggers; it also runs the owner's cleanup, which a direct
// cancel does not.
void PinMigration::cancelForCleanup()
{
    cancel();
    if (m_parts.cleanup)
        m_parts.cleanup();
}

// Runs one operation under the account's barrier and returns its value. The barrier is claimed on
// the first call and kept between calls until cancel releases it, so authenticate and a later
// migrate share one claim. A second call during a running one is refused, not queued.
template <class T> QCoro::Task<T> PinMigration::run(std::function<QCoro::Task<T>()> action)
{
    if (m_running)
        throw PinProtocolFailure("registrationUnavailable", "Предыдущая операция ещё выполняется.");
    m_running = true;
    const std::weak_ptr<PinMigration> weak = shared_from_this();
    if (!m_barrierRelease) {
        // The barrier keeps this callback while the migration keeps its release function; a strong
        // reference here could keep the migration from ever being destroyed.
        m_barrierRelease = m_parts.barrier->own(m_parts.accountId, [weak]() -> QCoro::Task<void> {
            if (const auto self = weak.lock())
                self->cancelForCleanup();
            co_return;
        });
    }
    // Keeps the object alive until the members used after the wait have been updated.
    const auto self = shared_from_this();
    const auto generation = m_generation;
    const std::function<void()> stop = [weak] {
        if (const auto migration = weak.lock())
            migration->cancelForCleanup();
    };
    bool failed = false;
    std::optional<T> value;
    std::exception_ptr failure;
    try {
        auto result = co_await m_parts.barrier->run<T>(m_parts.accountId, action, stop);
        value.emplace(std::move(result));
    } catch (...) {
        failed = true;
        failure = std::current_exception();
    }
    m_running = false;
    if (failed) {
        // Once cancelled, whatever error the interrupted action ended with is reported as a
        // cancellation.
        if (generation != m_generation)
            throw cancelled();
        std::rethrow_exception(failure);
    }
    co_return std::move(*value);
}

QCoro::Task<void> PinMigration::runVoid(std::function<QCoro::Task<void>()> action)
{
    // run stores its result in a std::optional<T>, which cannot hold void, so the action is
    // wrapped to return a bool that nobody reads.
    const std::function<QCoro::Task<bool>()> wrapped = [action]() -> QCoro::Task<bool> {
        co_await action();
        co_return true;
    };
    co_await run<bool>(wrapped);
}

QCoro::Task<void> PinMigration::authenticate(
    std::string legacyPin, std::optional<std::string> accountPin)
{
    const auto self = shared_from_this();
    const TextWipe wipePin(legacyPin);
    // TextWipe needs a string to refer to even when no account PIN was given. It is declared first
    // because locals are destroyed in reverse order, so it outlives its wiper.
    std::string noAccountPin;
    const TextWipe wipeAccount(accountPin ? *accountPin : noAccountPin);
    const std::function<QCoro::Task<void>()> action
        = [self, legacyPin, accountPin] { return self->authenticateNow(legacyPin, accountPin); };
    co_await runVoid(action);
}

QCoro::Task<void> PinMigration::authenticateNow(
    std::string legacyPin, std::optional<std::string> accountPin)
{
    const TextWipe wipePin(legacyPin);
    std::string noAccountPin;
    const TextWipe wipeAccount(accountPin ? *accountPin : noAccountPin);
    const auto generation = m_generation;
    const auto status = co_await m_api->status();
    check(generation);
    // Refused when the server no longer asks for a migration, or when a six-digit setup has begun
    // here: replacing the result now would mix it with that setup.
    if (!status.migrationRequired || m_configuration)
        throw stateChanged();
    auto device = co_await m_api->currentDevice();
    check(generation);
    const PinUnlockService service(m_parts.client, m_parts.deviceSecret, m_parts.accountId,
        m_parts.store, m_parts.history, m_parts.clock);
    auto legacy = co_await service.status();
    check(generation);
    if (!legacy.configured)
        throw PinProtocolFailure("migrationRequired", "На устройстве нет прежней защиты PIN.");
    auto result = co_await service.unlock(legacyPin, legacy, accountPin);
    check(generation); // the result wipes itself on the way out
    dropResult();
    m_result = std::move(result);
    bool opened = false;
    try {
        if (!m_parts.history)
            throw PinProtocolFailure("invalidInput", "Ключ истории недоступен.");
        auto held = co_await m_parts.history->open(
            copyOf(m_result->proof), m_result->localKey.copy(), currentCheck(generation));
        // A history opened for a cancelled attempt has no other owner yet, so it is disposed here
        // and not stored.
        if (generation != m_generation) {
            if (held.dispose)
                held.dispose();
            throw cancelled();
        }
        dropHistory();
        m_history = std::move(held);
        opened = true;
    } catch (...) {
        // Without a history the unlocked key is of no use and is dropped. After a cancel m_result
        // is left alone, as it may already belong to a newer attempt.
        if (!opened && generation == m_generation)
            dropResult();
        throw;
    }
    // On a first pass these are set last, so prepared stays false until every step has succeeded.
    // The purpose "migrate" is also what lets remove run.
    m_revision = status.revision;
    m_deviceId = device;
    m_purpose = "migrate";
}

QCoro::Task<PinProtocolUnlock> PinMigration::migrate(std::string newPin)
{
    const auto self = shared_from_this();
    const TextWipe wipePin(newPin);
    const std::function<QCoro::Task<PinProtocolUnlock>()> action
        = [self, newPin] { return self->migrateNow(newPin); };
    auto unlocked = co_await run<PinProtocolUnlock>(action);
    co_return unlocked;
}

// Can be called again after a failure: the configuration, the staged PIN and the unlock service
// stay in their members, so a repeat skips the steps already done. Only success or cancel clears
// the staged PIN.
QCoro::Task<PinProtocolUnlock> PinMigration::migrateNow(std::string newPin)
{
    const TextWipe wipePin(newPin);
    const auto generation = m_generation;
    if (m_removalTicket)
        throw PinProtocolFailure("pendingConflict", "Завершите отключение PIN.");
    if (!prepared() || !validPin(newPin))
        throw PinProtocolFailure(
            "invalidInput", "Подтвердите прежний PIN и введите шесть цифр нового.");
    // The prepared configuration was made from the first PIN entered. If 123456 was staged and
    // activation failed, a retry with 654321 is refused, since activating would still set 123456.
    if (m_stagedPin && *m_stagedPin != newPin)
        throw PinProtocolFailure("pendingConflict", "Завершите настройку тем же новым PIN.");
    if (!m_configuration) {
        const auto api = std::make_shared<PinConfigurationApi>(
            m_parts.client, m_parts.deviceSecret, m_parts.accountId, *m_deviceId);
        m_configuration = PinConfigurationService::make({api, m_parts.native, m_parts.store,
            m_parts.barrier, m_parts.accountId, *m_deviceId, {}});
    }
    const auto configuration = m_configuration;
    // Builds a new authority for each request, as prepare and activate each take one. The proof is
    // absent for a device that had no PIN.
    const auto authority = [this] {
        PinAuthority authority;
        authority.legacyProof = copyOf(m_result->proof);
        return authority;
    };
    if (!configuration->prepared()) {
        co_await configuration->prepare(m_history->binding, m_result->localKey.copy(),
            core::SecretBytes::fromText(newPin), m_purpose, *m_revision, authority(), std::nullopt);
        check(generation);
        // Recorded only after prepare has succeeded, so a PIN whose preparation failed does not
        // tie the user to it.
        m_stagedPin = newPin;
        m_ticketRevision = configuration->ticket()->identity.revision;
    }
    co_await configuration->activate(authority());
    check(generation);
    if (!m_unlock) {
        const auto envelopes
            = std::make_shared<PinEnvelopeStore>(m_parts.store, m_parts.accountId, *m_deviceId);
        const auto recovery
            = std::make_shared<PinProtocolRecovery>(m_parts.store, m_parts.historyOpener);
        m_unlock = PinProtocolUnlockService::make({m_api, m_parts.native, envelopes,
            m_parts.barrier, m_parts.accountId, *m_deviceId, {}, {}, recovery, {}, {}});
    }
    const auto unlockService = m_unlock;
    // Expects the revision of the prepared ticket, or else the one after the revision first read:
    // 7 leads to 8.
    auto unlocked = co_await unlockService->unlock(
        core::SecretBytes::fromText(newPin), m_ticketRevision.value_or(*m_revision + 1));
    // From here an open grant must be given back on failure. co_await is not allowed in a catch
    // block, so the exception is stored and the closing is done after it.
    bool failed = false;
    std::exception_ptr failure;
    try {
        check(generation);
        if (!unlocked.current())
            throw PinProtocolFailure("cancelled", "Вход отменён.");
        dropResult();
        dropHistory();
        m_stagedPin.reset();
        // The member is emptied before the wait, so a cancel arriving meanwhile does not cancel
        // the configuration a second time; the local pointer keeps it alive.
        m_configuration.reset();
        co_await configuration->cancel();
        check(generation);
    } catch (...) {
        failed = true;
        failure = std::current_exception();
    }
    if (failed) {
        // The grant is copied out first, because the unlock is disposed before the request that
        // closes it.
        auto grant = unlocked.access.grant.copy();
        unlocked.dispose();
        co_await closeQuietly(m_api, std::move(grant));
        std::rethrow_exception(failure);
    }
    co_return unlocked;
}

QCoro::Task<PinProtocolUnlock> PinMigration::setup(std::string newPin)
{
    const auto self = shared_from_this();
    const TextWipe wipePin(newPin);
    // This and the PIN check come before any request or write, so a refused call changes nothing.
    if (m_parts.moveUnprotected.pending && m_parts.moveUnprotected.pending())
        throw PinProtocolFailure(
            "pendingConflict", "Завершите отказ от PIN или начните настройку заново.");
    if (!validPin(newPin))
        throw PinProtocolFailure("invalidInput", "Введите шесть цифр нового PIN.");
    co_await initializeWithoutPin();
    auto unlocked = co_await migrate(newPin);
    co_return unlocked;
}

QCoro::Task<void> PinMigration::initializeWithoutPin()
{
    const auto self = shared_from_this();
    const auto generation = m_generation;
    // State that is already prepared is reused, so setup or skip can be repeated without opening
    // the history again.
    if (!prepared()) {
        const std::function<QCoro::Task<void>()> action
            = [self, generation] { return self->prepareWithoutPin(generation); };
        co_await runVoid(action);
    }
    check(generation);
}

QCoro::Task<void> PinMigration::prepareWithoutPin(std::uint64_t generation)
{
    const auto status = co_await m_api->status();
    check(generation);
    if (!status.migrationRequired)
        throw stateChanged();
    const PinUnlockService service(m_parts.client, m_parts.deviceSecret, m_parts.accountId,
        m_parts.store, m_parts.history, m_parts.clock);
    const auto legacy = co_await service.status();
    check(generation);
    // Also protects the steps below: unprotectedKey returns none for a protected record, and a new
    // random key would then overwrite the sealed one.
    if (legacy.configured)
        throw PinProtocolFailure(
            "migrationRequired", "Сначала подтвердите прежнюю защиту устройства.");
    auto device = co_await m_api->currentDevice();
    check(generation);
    // The key a device without PIN already keeps stays its key; otherwise it gets its first one.
    const LocalPinStore local(m_parts.accountId, m_parts.store, m_parts.clock);
    auto kept = co_await local.unprotectedKey();
    core::SecretBytes key = kept ? std::move(*kept) : core::SecretBytes::random(32);
    check(generation);
    // The key is stored before the history is opened with it. If opening fails, the next try finds
    // this key again through unprotectedKey and does not create another.
    co_await local.remove(key.copy());
    check(generation);
    dropResult();
    m_result = PinUnlockResult {std::nullopt, std::move(key)};
    if (!m_parts.history)
        throw PinProtocolFailure("invalidInput", "Ключ истории недоступен.");
    auto held = co_await m_parts.history->open(
        std::nullopt, m_result->localKey.copy(), currentCheck(generation));
    // As in authenticateNow, a history that arrives after a cancel is disposed here, since no
    // member holds it.
    if (generation != m_generation) {
        if (held.dispose)
            held.dispose();
        throw cancelled();
    }
    dropHistory();
    m_history = std::move(held);
    m_revision = status.revision;
    m_deviceId = device;
    m_purpose = "setup";
}

QCoro::Task<PinUnprotectedAccess> PinMigration::remove()
{
    const auto self = shared_from_this();
    const std::function<QCoro::Task<PinUnprotectedAccess>()> action = [self] {
        const auto generation = self->m_generation;
        // Only a state from authenticate qualifies; a device that had no PIN goes through skip.
        // The tests sit inside the action, so they see the state as it is once the barrier lets it
        // run.
        if (!self->prepared() || self->m_purpose != "migrate")
            throw PinProtocolFailure("invalidInput", "Сначала подтвердите прежний PIN.");
        if (self->m_configuration)
            throw PinProtocolFailure(
                "pendingConflict", "Завершите настройку нового PIN или начните заново.");
        return self->removeAll(generation);
    };
    auto access = co_await run<PinUnprotectedAccess>(action);
    co_return access;
}

QCoro::Task<PinUnprotectedAccess> PinMigration::removeAll(std::uint64_t generation)
{
    const auto self = shared_from_this();
    // One change of protection per device at a time, shared with the PIN management: the switch
    // and the open that confirms it run under one hold.
    const std::function<QCoro::Task<PinUnprotectedAccess>(PinTransitionToken)> locked
        = [self, generation](PinTransitionToken held) -> QCoro::Task<PinUnprotectedAccess> {
        co_await self->removeNow(generation);
        auto access = co_await self->removeOpen(generation, std::move(held));
        co_return access;
    };
    auto access = co_await PinTransitionLock::run<PinUnprotectedAccess>(
        m_parts.accountId, *m_deviceId, PinTransitionToken {}, locked);
    co_return access;
}

QCoro::Task<void> PinMigration::removeNow(std::uint64_t generation)
{
    check(generation);
    const std::weak_ptr<PinMigration> weak = shared_from_this();
    // The callback throws once this attempt is cancelled or the migration is gone. It is handed to
    // the store used for the writes below, and its weak reference does not extend the migration's
    // life.
    const auto guarded = std::make_shared<PinGuardedStore>(m_parts.store, [weak, generation] {
        const auto self = weak.lock();
        if (!self || self->m_generation != generation)
            throw cancelled();
    });
    const auto api = std::make_shared<PinConfigurationApi>(
        m_parts.client, m_parts.deviceSecret, m_parts.accountId, *m_deviceId);
    const auto authority = [this] {
        PinAuthority authority;
        authority.legacyProof = copyOf(m_result->proof);
        return authority;
    };
    // A ticket already used for a removal request is kept even past its expiry: the server may
    // have switched with it.
    if (!m_removalTicket
        || (!m_removalSent && !(m_removalTicket->expiresAt > core::UtcTime::now()))) {
        // Reached with no ticket, or with one that expired before any removal request was sent.
        if (m_removalTicket)
            m_removalTicket->dispose();
        m_removalTicket.reset();
        auto ticket = co_await api->prepare(*m_revision, "migrate", "unprotected", authority());
        // Disposes the ticket on every early exit below, including exceptions. keep is set just
        // before the ticket moves into its member, which owns it from then on.
        struct Dispose
        {
            PinConfigurationTicket &ticket;
            bool keep = false;
            ~Dispose()
            {
                if (!keep)
                    ticket.dispose();
            }
        } disposing {ticket};
        check(generation);
        if (!ticket.removalKey || pinProofWiped(*ticket.removalKey))
            throw PinProtocolFailure("invalidResponse", "Не удалось подготовить отключение PIN.");
        const PinTransitionStore transitions(guarded, m_parts.accountId, *m_deviceId);
        // The local key is staged with the removal key, and the history wrapped for the new
        // revision, before the server is asked to switch. An interruption after the switch then
        // finds both already written.
        co_await transitions.stage(
            ticket.identity, m_result->localKey.copy(), ticket.removalKey->copy());
        check(generation);
        co_await m_history->binding->wrapForRevision(guarded, ticket.identity,
            m_result->localKey.copy(),
            pinHistoryWrapFailures("recoveryIncomplete", "Не удалось подготовить историю.",
                "Ключ истории изменился."));
        check(generation);
        // Tested again because the waits above may have used up the ticket's lifetime.
        if (!(ticket.expiresAt > core::UtcTime::now()))
            throw PinProtocolFailure("registrationUnavailable", "Время подготовки истекло.");
        disposing.keep = true;
        m_removalTicket = std::move(ticket);
    }
    check(generation);
    // Set before the request, not after the answer: if the answer is lost, a retry must send the
    // same ticket again.
    m_removalSent = true;
    co_await api->remove(*m_removalTicket, *m_revision, authority());
    check(generation);
}

QCoro::Task<PinUnprotectedAccess> PinMigration::removeOpen(
    std::uint64_t generation, PinTransitionToken held)
{
    const std::weak_ptr<PinMigration> weak = shared_from_this();
    const auto guarded = std::make_shared<PinGuardedStore>(m_parts.store, [weak, generation] {
        const auto self = weak.lock();
        if (!self || self->m_generation != generation)
            throw cancelled();
    });
    if (!m_parts.openUnprotected)
        throw PinProtocolFailure("unavailable", "Работа без PIN на этом устройстве недоступна.");
    auto access = co_await m_parts.openUnprotected(*m_deviceId, guarded, std::move(held));
    bool confirmed = false;
    try {
        check(generation);
        // The switch is accepted only if the opened access holds the same local key as before.
        // Otherwise the result, the history and the ticket are all kept, so remove can be
        // repeated.
        confirmed = !access.disposed && access.current()
            && sameSecret(access.localKey.view(), m_result->localKey.view());
    } catch (...) {
        access.dispose();
        throw;
    }
    if (!confirmed) {
        access.dispose();
        throw PinProtocolFailure("recoveryIncomplete", "Не удалось подтвердить отключение PIN.");
    }
    // Only a confirmed removal gets here, so the old key material and the ticket are no longer
    // needed for a retry.
    dropResult();
    dropHistory();
    m_removalTicket->dispose();
    m_removalTicket.reset();
    m_removalSent = false;
    co_return access;
}

QCoro::Task<PinUnprotectedAccess> PinMigration::skip()
{
    const auto self = shared_from_this();
    // Checked before initializeWithoutPin, so skipping during a six-digit setup fails without
    // touching the stored key.
    if (m_configuration)
        throw PinProtocolFailure("pendingConflict", "Сначала завершите начатую настройку PIN.");
    co_await initializeWithoutPin();
    const std::function<QCoro::Task<PinUnprotectedAccess>()> action
        = [self] { return self->skipNow(); };
    auto access = co_await run<PinUnprotectedAccess>(action);
    co_return access;
}

QCoro::Task<PinUnprotectedAccess> PinMigration::skipNow()
{
    const auto generation = m_generation;
    // The preparation ran as a separate operation, and a cancel between the two leaves nothing
    // prepared.
    if (!prepared())
        throw cancelled();
    if (!m_parts.moveUnprotected.move)
        throw PinProtocolFailure("unavailable", "Работа без PIN на этом устройстве недоступна.");
    // The history is passed while m_history still owns it, and the key as a copy, so a failed move
    // leaves both in place for another try.
    auto access = co_await m_parts.moveUnprotected.move(
        *m_deviceId, *m_revision, m_result->localKey.copy(), *m_history);
    if (generation != m_generation) {
        access.dispose();
        throw cancelled();
    }
    // An access that is already disposed or no longer current is not handed out. The prepared
    // state is dropped only after this test.
    if (access.disposed || !access.current()) {
        access.dispose();
        throw PinProtocolFailure("cancelled", "Операция отменена.");
    }
    dropResult();
    dropHistory();
    co_return access;
}

} // namespace pin
