/*
 * Takes a newly linked device from the received payload to a stored account, protected either by a
 * PIN or by an unprotected enrolment. withPin, withoutPin and save pass their work through
 * operation, which refuses overlapping calls and runs the body under the account's PIN barrier.
 * Both protection paths start with initialise and end with verifyHistory, then return a
 * DeviceLinkEnrollmentAccess, which save needs while it is still current. Members survive a failed
 * attempt so that a retry continues where it stopped. cancel may run while a coroutine is
 * suspended and empties those members, which is why check follows the awaits.
 */
#include "features/devices/application/device_link_enrollment.h"

#include "core/diagnostics/global_diagnostics.h"
#include "core/session/pin_operation_barrier.h"
#include "core/session/pin_protocol_failure.h"
#include "features/devices/domain/linked_account_payload.h"
#include "features/emergency/data/emergency_private_store.h"
#include "features/history/crypto/history_crypto.h"
#include "features/history/crypto/history_key.h"
#include "features/pin/application/pin_configuration_service.h"
#include "features/pin/application/pin_protocol_recovery.h"
#include "features/pin/application/pin_protocol_unlock_service.h"
#include "features/pin/application/pin_unprotected_service.h"
#include "features/pin/data/pin_configuration_api.h"
#include "features/pin/data/pin_envelope_store.h"
#include "features/pin/data/pin_protocol_api.h"

#include <algorithm>
#include <type_traits>

namespace devices {

namespace {

using core::session::PinProtocolFailure;

// Also thrown by operation for a busy or already cancelled enrollment, besides a switch between
// PIN and no PIN.
PinProtocolFailure conflict()
{
    return PinProtocolFailure("pendingConflict", "Завершите начатую настройку тем же способом.");
}

PinProtocolFailure cancelledFailure()
{
    return PinProtocolFailure("cancelled", "Подключение отменено. Повторите завершение.");
}

PinProtocolFailure unavailable()
{
    return PinProtocolFailure("registrationUnavailable",
        "Не удалось подтвердить защиту и ключ истории нового устройства.");
}

// Accepts ASCII digits alone: "012345" passes with its leading zero, while "12345" and "12a456"
// fail.
bool sixDigits(const std::string &pin)
{
    return pin.size() == 6
        && std::all_of(pin.begin(), pin.end(), [](char c) { return c >= '0' && c <= '9'; });
}

} // namespace

// An empty clock falls back to the system time, so current can call m_clock without a test.
DeviceLinkEnrollmentAccess::DeviceLinkEnrollmentAccess(std::optional<pin::PinProtocolUnlock> unlock,
    std::optional<pin::PinUnprotectedAccess> unprotected, std::function<bool()> alive,
    pin::WallClock clock)
    : m_unlock(std::move(unlock))
    , m_unprotected(std::move(unprotected))
    , m_alive(std::move(alive))
    , m_clock(clock ? std::move(clock) : pin::WallClock(&core::UtcTime::now))
{ }

DeviceLinkEnrollmentAccess::~DeviceLinkEnrollmentAccess()
{
    dispose();
}

// An empty alive callback counts as not current, unlike in DeviceLinkHistory, where it counts as
// alive. The expiry is exclusive: a grant that expires at 12:00:00 is already refused at exactly
// 12:00:00. Without an unlock there is no expiry to compare, and the unprotected access decides
// alone.
bool DeviceLinkEnrollmentAccess::current() const
{
    if (!m_alive || !m_alive())
        return false;
    if (m_unlock)
        return m_unlock->access.expiresAt > m_clock() && m_unlock->current();
    return m_unprotected && m_unprotected->current();
}

void DeviceLinkEnrollmentAccess::dispose()
{
    if (m_unlock)
        m_unlock->dispose();
    if (m_unprotected)
        m_unprotected->dispose();
}

// Needs one of the two accesses to be set, since the fallback dereferences m_unprotected without a
// test. localKey has the same precondition. The references point into this object and must not
// outlive it.
const pin::PinEnvelopeIdentity &DeviceLinkEnrollmentAccess::identity() const
{
    return m_unlock ? m_unlock->identity : m_unprotected->identity;
}

const core::SecretBytes &DeviceLinkEnrollmentAccess::localKey() const
{
    return m_unlock ? m_unlock->localKey : m_unprotected->localKey;
}

std::shared_ptr<DeviceLinkEnrollment> DeviceLinkEnrollment::make(Parts parts)
{
    return std::shared_ptr<DeviceLinkEnrollment>(new DeviceLinkEnrollment(std::move(parts)));
}

DeviceLinkEnrollment::DeviceLinkEnrollment(Parts parts)
    : m_parts(std::move(parts))
{
    // protocol and the returned access both receive this clock, so the default is set once here.
    if (!m_parts.clock)
        m_parts.clock = &core::UtcTime::now;
}

// Weak pointers have expired by now, so callbacks from aliveCheck already answer false. A running
// operation holds a shared pointer to the enrollment, which keeps this destructor from running
// under it.
DeviceLinkEnrollment::~DeviceLinkEnrollment()
{
    cancel();
}

// Builds a new client on each call and reads the device secret from the payload at that moment, so
// the payload must still hold it.
std::shared_ptr<pin::PinProtocolApi> DeviceLinkEnrollment::protocol() const
{
    return std::make_shared<pin::PinProtocolApi>(
        m_parts.client, std::string(m_parts.payload->account().deviceSecret.text()), m_parts.clock);
}

// Runs outside operation, so it neither sets m_busy nor fails on a cancelled enrollment. The local
// pointer keeps the client alive during the request.
QCoro::Task<pin::PinProtocolStatus> DeviceLinkEnrollment::status()
{
    const auto api = protocol();
    co_return co_await api->status();
}

bool DeviceLinkEnrollment::pendingUnprotected() const
{
    return m_unprotected && m_unprotected->pending();
}

// True as soon as the configuration service exists, even before it has prepared anything. It then
// closes the way to withoutPin, until cancel drops the service.
bool DeviceLinkEnrollment::pinStarted() const
{
    return m_configuration != nullptr;
}

// Holds a weak pointer, so services that keep the callback do not keep the enrollment alive. A
// destroyed enrollment reads the same as a cancelled one.
std::function<bool()> DeviceLinkEnrollment::aliveCheck() const
{
    return [weak = weak_from_this()] {
        const auto self = weak.lock();
        return self && !self->m_cancelled;
    };
}

DeviceLinkHistory DeviceLinkEnrollment::linkHistory() const
{
    const auto &account = m_parts.payload->account();
    return DeviceLinkHistory {m_parts.client, account.id, std::string(account.deviceSecret.text()),
        m_parts.pinStore, m_parts.pinRecords, aliveCheck()};
}

// Call it after an await and before members are used again: cancel resets m_localKey and
// m_historyKey, and dereferencing them afterwards would be undefined.
void DeviceLinkEnrollment::check() const
{
    if (m_cancelled)
        throw cancelledFailure();
}

// Claims m_busy, registers cancel with the barrier once per enrollment, then lets the barrier run
// the body. The flag is tested and set with no await in between, so a second call on the same
// thread cannot slip in.
template <class T>
QCoro::Task<T> DeviceLinkEnrollment::operation(std::function<QCoro::Task<T>()> body)
{
    if (m_busy || m_cancelled)
        throw conflict();
    // Declared before idle and therefore destroyed after it, so the enrollment still exists when
    // the guard clears m_busy, also when the body throws.
    const auto self = shared_from_this();
    m_busy = true;
    struct Idle
    {
        DeviceLinkEnrollment *enrollment;
        ~Idle() { enrollment->m_busy = false; }
    } idle {this};
    const auto accountId = m_parts.payload->account().id;
    // A log-out or the account's clean-up cancels the enrollment.
    if (!m_release) {
        m_release
            = m_parts.barrier->own(accountId, [weak = weak_from_this()]() -> QCoro::Task<void> {
                  if (const auto alive = weak.lock())
                      alive->cancel();
                  co_return;
              });
    }
    const auto barrier = m_parts.barrier;
    // Weak again, so the barrier does not extend the enrollment's life through the action it is
    // given for this run.
    std::function<void()> cancelAction = [weak = weak_from_this()] {
        if (const auto alive = weak.lock())
            alive->cancel();
    };
    // The void run has no result to return, so the two forms cannot share one co_return statement.
    if constexpr (std::is_void_v<T>)
        co_await barrier->run(accountId, std::move(body), std::move(cancelAction));
    else
        co_return co_await barrier->run<T>(accountId, std::move(body), std::move(cancelAction));
}

// Fetches the device id and creates the keys on the first attempt. Later attempts return early and
// keep the same id and local key, which a configuration already prepared with them relies on.
QCoro::Task<void> DeviceLinkEnrollment::initialise()
{
    check();
    if (m_parts.payload->pinProtocolVersion() != 1)
        throw unavailable();
    if (m_deviceId)
        co_return;
    const auto api = protocol();
    auto deviceId = co_await api->currentDevice();
    check();
    const auto crypto = co_await history::HistoryCrypto::create();
    check();
    const auto &payload = *m_parts.payload;
    // The members are filled after the last await and its check, so a cancel during the requests
    // cannot be followed by new secrets in a cancelled enrollment. The history key is built from a
    // copy, and cancel disposes of that object rather than the payload's own key.
    m_deviceId = std::move(deviceId);
    m_localKey = crypto->random(32);
    m_historyKey = std::make_shared<history::HistoryKey>(
        payload.account().id, payload.generation(), payload.historyKey().copy(), crypto);
}

QCoro::Task<DeviceLinkEnrollment::AccessPtr> DeviceLinkEnrollment::withPin(std::string pin)
{
    if (!sixDigits(pin))
        throw PinProtocolFailure("invalidInput", "Введите шесть цифр PIN.");
    // m_pendingPin is set once prepare has succeeded. Until then another PIN is accepted;
    // afterwards a different one is a conflict, because the prepared configuration belongs to the
    // first.
    if (pendingUnprotected() || (m_pendingPin && *m_pendingPin != pin))
        throw conflict();
    const auto self = shared_from_this();
    // The lambda is no coroutine itself: it hands the PIN by value to runWithPin, which also takes
    // its own shared pointer, so the task does not depend on the lambda's captures.
    std::function<QCoro::Task<AccessPtr>()> body = [self, pin] { return self->runWithPin(pin); };
    co_return co_await operation<AccessPtr>(std::move(body));
}

QCoro::Task<DeviceLinkEnrollment::AccessPtr> DeviceLinkEnrollment::withoutPin()
{
    if (pinStarted())
        throw conflict();
    const auto self = shared_from_this();
    std::function<QCoro::Task<AccessPtr>()> body = [self] { return self->runWithoutPin(); };
    co_return co_await operation<AccessPtr>(std::move(body));
}

QCoro::Task<void> DeviceLinkEnrollment::save(AccessPtr access, Persist persist)
{
    const auto self = shared_from_this();
    std::function<QCoro::Task<void>()> body
        = [self, access, persist] { return self->runSave(access, persist); };
    co_await operation<void>(std::move(body));
}

// Configures the PIN if the server has none, unlocks with it and compares the stored history key
// with the received one. Each stage leaves its service in a member, so a retry with the same PIN
// resumes at the first unfinished stage.
QCoro::Task<DeviceLinkEnrollment::AccessPtr> DeviceLinkEnrollment::runWithPin(std::string pin)
{
    const auto self = shared_from_this();
    co_await initialise();
    const auto &account = m_parts.payload->account();
    const auto api = protocol();
    std::int64_t revision = 0;
    bool configured = false;
    // The server is asked just when no configuration was started here. A revision of 0 without a
    // PIN starts a new one; configured at revision 2 skips straight to the unlock with 2; revision
    // 2 without a PIN is refused, as is a pending migration.
    if (!m_configuration) {
        const auto status = co_await api->status();
        check();
        if (status.migrationRequired)
            throw unavailable();
        if (status.configured) {
            // An earlier attempt activated this device's PIN: unlock with it.
            revision = status.revision;
            configured = true;
        } else if (status.revision != 0) {
            throw unavailable();
        } else {
            pin::PinConfigurationService::Parts parts;
            parts.api = std::make_shared<pin::PinConfigurationApi>(m_parts.client,
                std::string(account.deviceSecret.text()), account.id, *m_deviceId, m_parts.clock);
            parts.native = m_parts.native;
            parts.store = m_parts.pinStore;
            parts.barrier = m_parts.barrier;
            parts.accountId = account.id;
            parts.deviceId = *m_deviceId;
            parts.current = aliveCheck();
            m_configuration = pin::PinConfigurationService::make(std::move(parts));
        }
    }
    if (!configured) {
        // A local owner is needed because cancel moves m_configuration away while prepare or
        // activate is suspended.
        const auto configuration = m_configuration;
        // After a failed activate the service may still be prepared. Then prepare is skipped and
        // activate runs again on the same ticket, whose revision the unlock uses below.
        if (!configuration->prepared()) {
            const auto binding = linkHistory().binding(m_historyKey);
            pin::PinAuthority none;
            std::optional<core::SecretBytes> noPanic;
            // Arguments are named first: GCC 12 destroys temporaries of a co_await twice when
            // the awaited call throws.
            auto localKey = m_localKey->copy();
            auto secret = core::SecretBytes::fromText(pin);
            std::string purpose = "setup";
            co_await configuration->prepare(binding, std::move(localKey), std::move(secret),
                std::move(purpose), 0, std::move(none), std::move(noPanic));
            check();
            m_pendingPin = pin;
        }
        revision = configuration->ticket()->identity.revision;
        pin::PinAuthority none;
        co_await configuration->activate(std::move(none));
        check();
    }
    if (!m_unlockService) {
        pin::PinProtocolUnlockService::Parts parts;
        parts.api = api;
        parts.native = m_parts.native;
        parts.envelopes
            = std::make_shared<pin::PinEnvelopeStore>(m_parts.pinStore, account.id, *m_deviceId);
        parts.barrier = m_parts.barrier;
        parts.accountId = account.id;
        parts.deviceId = *m_deviceId;
        parts.clock = m_parts.clock;
        parts.recovery
            = std::make_shared<pin::PinProtocolRecovery>(m_parts.pinStore, linkHistory().opener());
        m_unlockService = pin::PinProtocolUnlockService::make(std::move(parts));
    }
    const auto unlockService = m_unlockService;
    auto secret = core::SecretBytes::fromText(pin);
    auto unlock = co_await unlockService->unlock(std::move(secret), revision);
    // C++ does not allow co_await inside a catch handler, so the exception is carried out of it
    // and the session is closed afterwards.
    std::exception_ptr failure;
    try {
        check();
        // verifyHistory consumes its arguments, so it gets copies and the unlock stays whole for
        // the access returned at the end.
        auto identity = unlock.identity;
        auto localKey = unlock.localKey.copy();
        std::optional<pin::PinProtocolAccess> grant = unlock.access.copy();
        co_await verifyHistory(std::move(identity), std::move(localKey), std::move(grant));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // The new server session must not outlive a refused key.
        try {
            auto grant = unlock.access.grant.copy();
            // Closing is best effort: its own error is swallowed so that the caller sees the
            // failure that caused it.
            co_await api->close(std::move(grant));
        } catch (...) { }
        unlock.dispose();
        std::rethrow_exception(failure);
    }
    co_return std::make_shared<DeviceLinkEnrollmentAccess>(
        std::move(unlock), std::nullopt, aliveCheck(), m_parts.clock);
}

// Enrols the device without a PIN, or reopens an enrolment the server already has, then checks the
// history key as the PIN path does. The service stays in m_unprotected, and while it reports
// pending, withPin refuses to start.
QCoro::Task<DeviceLinkEnrollment::AccessPtr> DeviceLinkEnrollment::runWithoutPin()
{
    const auto self = shared_from_this();
    co_await initialise();
    const auto &account = m_parts.payload->account();
    if (!m_unprotected)
        m_unprotected = pin::PinUnprotectedService::make(m_parts.client,
            std::string(account.deviceSecret.text()), account.id, *m_deviceId, m_parts.pinStore,
            m_parts.barrier, linkHistory().opener());
    const auto service = m_unprotected;
    const auto api = protocol();
    const auto status = co_await api->status();
    check();
    std::optional<pin::PinUnprotectedAccess> access;
    // Revision 1 with no PIN, no migration and nothing pending goes to open. Revision 0, or a PIN
    // configured at revision 3, goes to enrollNew with that number. A pending service also goes
    // there, so a half-finished enrolment is completed before it is opened.
    if (status.migrationRequired || status.configured || status.revision < 1
        || service->pending()) {
        const auto binding = linkHistory().binding(m_historyKey);
        auto localKey = m_localKey->copy();
        access = co_await service->enrollNew(std::move(localKey), binding, status.revision);
    } else {
        // An earlier attempt already enrolled this device.
        access = co_await service->open();
    }
    std::exception_ptr failure;
    try {
        check();
        auto identity = access->identity;
        auto localKey = access->localKey.copy();
        std::optional<pin::PinProtocolAccess> noGrant;
        co_await verifyHistory(std::move(identity), std::move(localKey), std::move(noGrant));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        access->dispose();
        std::rethrow_exception(failure);
    }
    co_return std::make_shared<DeviceLinkEnrollmentAccess>(
        std::nullopt, std::move(access), aliveCheck(), m_parts.clock);
}

// Opens the key stored under the new protection and compares its generation and bytes with the
// payload's. A difference in either refuses the enrollment before save can store the account.
// Without a grant the request relies on the device secret and the alive check.
QCoro::Task<void> DeviceLinkEnrollment::verifyHistory(pin::PinEnvelopeIdentity identity,
    core::SecretBytes localKey, std::optional<pin::PinProtocolAccess> access)
{
    const auto self = shared_from_this();
    const auto history = linkHistory();
    const auto stored
        = co_await history.unlock(std::move(identity), std::move(localKey), std::move(access));
    // The bytes are exported before dispose, and the opened key is released before check can
    // throw.
    const auto raw = stored->exportForLink();
    stored->dispose();
    check();
    const auto &received = m_parts.payload->historyKey();
    // SecretBytes compare in constant time; the sizes are not secret.
    if (stored->generation() != m_parts.payload->generation() || !(raw == received))
        throw unavailable();
}

// Imports emergency keys if the payload has them, then runs persist. Access is tested again after
// each await, because a grant can expire or a cancel arrive meanwhile.
QCoro::Task<void> DeviceLinkEnrollment::runSave(AccessPtr access, Persist persist)
{
    const auto self = shared_from_this();
    if (!access || !access->current())
        throw unavailable();
    if (const auto keys = m_parts.payload->emergencyKeys()) {
        const auto alive = aliveCheck();
        // Gives the import the same condition that is tested here, so it can ask while it is
        // running.
        emergency::EmergencyPrivateStore::Current validity
            = [alive, access] { return alive() && access->current(); };
        auto identity = access->identity();
        auto localKey = access->localKey().copy();
        const auto store = m_parts.pinStore;
        const auto barrier = m_parts.barrier;
        co_await emergency::EmergencyPrivateStore::importCandidateMaterial(
            store, *barrier, std::move(identity), std::move(localKey), std::move(validity), keys);
        check();
        if (!access->current())
            throw unavailable();
    }
    // Persist comes last, after the keys are in place. If the access lapses while it runs, save
    // still throws although persist has returned.
    co_await persist();
    check();
    if (!access->current())
        throw unavailable();
}

// Can be called repeatedly and while an operation is suspended. The flag goes first, so aliveCheck
// answers false before any service is told to stop.
void DeviceLinkEnrollment::cancel()
{
    m_cancelled = true;
    if (m_release) {
        // Moved out and cleared before the call, so a cancel entered again from release finds
        // nothing left to release.
        const auto release = std::move(m_release);
        m_release = nullptr;
        release();
    }
    if (m_localKey) {
        m_localKey->clear();
        m_localKey.reset();
    }
    if (m_historyKey) {
        m_historyKey->dispose();
        m_historyKey.reset();
    }
    if (m_configuration) {
        const auto configuration = std::move(m_configuration);
        m_configuration.reset();
        // The service's cancel is a task and this method cannot await, so it is detached.
        core::detach(configuration->cancel());
    }
    if (m_unlockService)
        m_unlockService->cancel();
    if (m_unprotected)
        m_unprotected->cancel();
    m_pendingPin.reset();
}

} // namespace devices
