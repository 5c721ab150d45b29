/*
 * Sets up, changes or removes the PIN of one open session. change and remove validate the codes
 * and pass them to runLocked, which runs runChange or runRemove inside the account's barrier and
 * the device's transition lock. Both prepare the local records first, then ask the server to
 * switch, then open the device again and compare its key with the session's. The held grant, the
 * prepared configuration and the removal ticket are members, so a call repeated after a failure
 * resumes where the server may already have acted. cancel is final: afterwards check refuses all
 * work.
 */
#include "features/pin/application/pin_management_service.h"

#include "core/diagnostics/global_diagnostics.h"
#include "core/session/pin_operation_barrier.h"
#include "core/session/pin_protocol_failure.h"
#include "features/pin/application/pin_protocol_unlock_service.h"
#include "features/pin/application/pin_transition_lock.h"
#include "features/pin/data/pin_envelope_store.h"
#include "features/pin/data/pin_guarded_store.h"
#include "features/pin/data/pin_native_client.h"
#include "features/pin/data/pin_protocol_api.h"
#include "features/pin/data/pin_transition_store.h"
#include "features/pin/domain/pin_bytes.h"

#include <exception>

namespace pin {

using core::session::PinProtocolFailure;

struct PinManagementService::Codes
{
    core::SecretBytes current;
    core::SecretBytes next;
    std::optional<core::SecretBytes> panic;
    void wipe()
    {
        current.clear();
        next.clear();
        if (panic)
            panic->clear();
    }
};

namespace {

bool sixDigits(const core::SecretBytes &pin)
{
    return validPin(std::string_view(reinterpret_cast<const char *>(pin.data()), pin.size()));
}

PinProtocolFailure cancelledChange()
{
    return PinProtocolFailure("cancelled", "Смена PIN отменена.");
}

PinProtocolFailure protectionMoved()
{
    return PinProtocolFailure("revisionConflict", "Защита устройства изменилась. Повторите вход.");
}

// A removal's wrap, and a change's history opened through the new credential.
PinHistoryWrapFailures historyFailures()
{
    return pinHistoryWrapFailures(
        "recoveryIncomplete", "Не удалось подготовить историю.", "Ключ истории изменился.");
}

// Rejects an absent key, one that is not 32 bytes long and one that pinProofWiped reports.
bool validKey(const std::optional<core::SecretBytes> &key)
{
    return key && key->size() == 32 && !pinProofWiped(*key);
}

// Takes the grant by value, so the coroutine owns it and cancel can leave it running detached.
// Errors are swallowed so that a failed close neither hides the caller's own result nor skips the
// clearing.
QCoro::Task<void> closeGrant(std::shared_ptr<PinProtocolApi> api, core::SecretBytes grant)
{
    try {
        co_await api->close(grant.copy());
    } catch (...) {
        // the grant runs out on the server by itself
    }
    grant.clear();
}

std::string unprotectedName(const std::string &accountId, const std::string &deviceId)
{
    return "zemaro.pin.unprotected.v1." + accountId + "." + deviceId;
}

} // namespace

std::shared_ptr<PinManagementService> PinManagementService::make(Parts parts)
{
    if (!parts.clock)
        parts.clock = &core::UtcTime::now;
    auto service
        = std::shared_ptr<PinManagementService>(new PinManagementService(std::move(parts)));
    const std::weak_ptr<PinManagementService> weak = service;
    // Registered here and not in the constructor, because a weak pointer to the service exists
    // only once a shared_ptr owns it.
    if (service->m_parts.session && service->m_parts.barrier) {
        service->m_barrierRelease
            = service->m_parts.barrier->own(service->accountId(), [weak]() -> QCoro::Task<void> {
                  if (const auto self = weak.lock())
                      self->cancel();
                  co_return;
              });
    }
    return service;
}

PinManagementService::PinManagementService(Parts parts)
    : m_parts(std::move(parts))
{
    m_api = std::make_shared<PinProtocolApi>(m_parts.client, m_parts.deviceSecret, m_parts.clock);
    // Without a session m_config stays null. That is not reached later, because change and remove
    // both refuse when there is no session.
    if (m_parts.session) {
        m_barrierGeneration = m_parts.barrier->generation(m_parts.session->accountId());
        const auto deviceId
            = m_parts.session->identity() ? m_parts.session->identity()->deviceId : std::string();
        m_config = std::make_shared<PinConfigurationApi>(m_parts.client, m_parts.deviceSecret,
            m_parts.session->accountId(), deviceId, m_parts.clock);
    }
}

PinManagementService::~PinManagementService()
{
    cancel();
}

// Tells whether the session this service was made for is still the one in force. The order
// matters: the session is tested before its identity, key and history are read.
bool PinManagementService::current() const
{
    const auto &session = m_parts.session;
    if (m_cancelled || (m_parts.owner && !m_parts.owner()) || !session || !session->valid())
        return false;
    // The generation was noted at construction, so a barrier that has moved on since then makes
    // this service outdated for good.
    if (m_parts.barrier->generation(session->accountId()) != m_barrierGeneration)
        return false;
    if (!session->identity() || session->identity()->accountId != session->accountId())
        return false;
    if (!validKey(session->localKey()))
        return false;
    const auto &history = m_parts.history;
    if (!history || history->accountId != session->accountId() || !history->exportKey)
        return false;
    try {
        return validKey(history->exportKey());
    } catch (const std::exception &) {
        return false; // a key closed under us
    }
}

void PinManagementService::check() const
{
    if (!current())
        throw cancelledChange();
}

// True once the server may have switched although no success was seen: after an activation was
// sent, or after a removal was submitted.
bool PinManagementService::pending() const
{
    if (m_configuration)
        return m_configuration->activationSent();
    return m_removalSubmitted;
}

std::shared_ptr<PinProtocolApi> PinManagementService::protocol() const
{
    return std::make_shared<PinProtocolApi>(m_parts.client, m_parts.deviceSecret, m_parts.clock);
}

void PinManagementService::cancel()
{
    if (m_cancelled)
        return;
    // Set before the releases below, so a call that comes back into cancel returns at once and
    // each check fails from here on.
    m_cancelled = true;
    if (m_barrierRelease) {
        auto release = std::move(m_barrierRelease);
        m_barrierRelease = nullptr;
        release();
    }
    for (const auto &service : {m_currentUnlock, m_newUnlock})
        if (service)
            service->cancel();
    if (m_configuration) {
        auto configuration = std::move(m_configuration);
        m_configuration.reset();
        // Cancelling a configuration waits for its running operation, which this function cannot
        // do. The detached coroutine takes the pointer as a parameter and keeps the configuration
        // alive until then.
        core::detach([](std::shared_ptr<PinConfigurationService> c) -> QCoro::Task<> {
            co_await c->cancel();
        }(std::move(configuration)));
    }
    if (m_removalTicket) {
        m_removalTicket->dispose();
        m_removalTicket.reset();
    }
    if (m_held) {
        // The grant is copied before the dispose, because the server still has to be told to close
        // it.
        auto grant = m_held->access.grant.copy();
        m_held->dispose();
        m_held.reset();
        core::detach(closeGrant(m_api, std::move(grant)));
    }
    if (m_pendingNew)
        m_pendingNew->clear();
    if (m_pendingPanic)
        m_pendingPanic->clear();
    m_pendingNew.reset();
    m_pendingPanic.reset();
}

// Returns a store whose guard runs check, so work holding it is refused once the session is no
// longer current. The weak pointer keeps the store from prolonging this service's life.
std::shared_ptr<core::KeyValueStore> PinManagementService::guardedStore()
{
    const std::weak_ptr<PinManagementService> weak = weak_from_this();
    return std::make_shared<PinGuardedStore>(m_parts.store, [weak] {
        const auto self = weak.lock();
        if (!self)
            throw cancelledChange();
        self->check();
    });
}

std::shared_ptr<PinProtocolUnlockService> PinManagementService::makeUnlockService(
    std::shared_ptr<core::KeyValueStore> store, bool withRecovery)
{
    PinProtocolUnlockService::Parts parts;
    parts.api = m_api;
    parts.native = m_parts.native;
    parts.envelopes = std::make_shared<PinEnvelopeStore>(store, accountId(), identity().deviceId);
    parts.barrier = m_parts.barrier;
    parts.accountId = accountId();
    parts.deviceId = identity().deviceId;
    parts.clock = m_parts.clock;
    // Recovery is attached only for the new credential, whose records may still be staged. The
    // proof of the current PIN runs without it.
    if (withRecovery)
        parts.recovery = std::make_shared<PinProtocolRecovery>(store, m_parts.openHistory);
    parts.refusePanicAsWrong = true;
    return PinProtocolUnlockService::make(std::move(parts));
}

QCoro::Task<void> PinManagementService::closeHeld()
{
    if (!m_held)
        co_return;
    auto grant = m_held->access.grant.copy();
    m_held->dispose();
    // Emptied before the await, so a cancel during the close does not find the same grant and
    // close it twice.
    m_held.reset();
    co_await closeGrant(m_api, std::move(grant));
}

// Compares the server's state with the session before anything is prepared. With the session at
// revision 4, a server at revision 5 ends in revisionConflict, as does a different device id.
QCoro::Task<void> PinManagementService::checkServer(bool configured)
{
    const auto status = co_await m_api->status();
    check();
    if (status.migrationRequired || status.configured != configured
        || status.revision != identity().revision)
        throw protectionMoved();
    const auto device = co_await m_api->currentDevice();
    check();
    if (device != identity().deviceId)
        throw protectionMoved();
}

// Unlocks with the current PIN and accepts it only if this yields the session's own local key. The
// unlock is then kept in m_held, whose grant authorises the following requests.
QCoro::Task<void> PinManagementService::proveCurrent(
    std::shared_ptr<core::KeyValueStore> store, std::shared_ptr<Codes> codes)
{
    if (!m_currentUnlock)
        m_currentUnlock = makeUnlockService(std::move(store), false);
    auto unlock = co_await m_currentUnlock->unlock(codes->current.copy(), identity().revision);
    // current() comes first because it also guarantees that the session still has a local key to
    // dereference.
    if (!current() || !sameSecret(unlock.localKey.view(), m_parts.session->localKey()->view())) {
        const bool stale = !current();
        auto grant = unlock.access.grant.copy();
        unlock.dispose();
        co_await closeGrant(m_api, std::move(grant));
        if (stale)
            throw cancelledChange();
        throw PinProtocolFailure("localProtectionMissing", "Ключ устройства не совпадает.");
    }
    // A retry may find an earlier unlock here; its grant is closed before it is replaced.
    co_await closeHeld();
    m_held = std::move(unlock);
    check();
}

// Takes the step as a member pointer so that change and remove share one frame of locking and
// wiping. The order is fixed: the barrier outside, the transition lock inside.
template <typename R>
QCoro::Task<R> PinManagementService::runLocked(std::shared_ptr<Codes> codes,
    QCoro::Task<R> (PinManagementService::*step)(std::shared_ptr<Codes>, PinTransitionToken))
{
    m_running = true;
    auto self = shared_from_this();
    const std::weak_ptr<PinManagementService> weak = self;
    // Both function objects are held by name, so their captures live as long as the coroutines
    // started from them.
    const std::function<QCoro::Task<R>()> action = [self, codes, step] {
        const std::function<QCoro::Task<R>(PinTransitionToken)> body
            = [self, codes, step](
                  PinTransitionToken held) { return ((*self).*step)(codes, std::move(held)); };
        // Starts with an empty token as the outermost holder. The token handed to the step goes on
        // to activate and openUnprotected, which run within this lock.
        return PinTransitionLock::run<R>(
            self->accountId(), self->identity().deviceId, PinTransitionToken {}, body);
    };
    const core::session::PinOperationBarrier::Cancel onCleanup = [weak] {
        if (const auto service = weak.lock())
            service->cancel();
    };
    std::optional<R> result;
    std::exception_ptr failure;
    try {
        auto value = co_await m_parts.barrier->run<R>(accountId(), action, onCleanup);
        result = std::move(value);
    } catch (...) {
        failure = std::current_exception();
    }
    m_running = false;
    codes->wipe();
    if (failure)
        std::rethrow_exception(failure);
    co_return std::move(*result);
}

QCoro::Task<PinProtocolUnlock> PinManagementService::change(
    core::SecretBytes current, core::SecretBytes next, std::optional<core::SecretBytes> panic)
{
    // The codes go into the shared holder before any test, so that each refusal below can wipe
    // them.
    auto codes
        = std::make_shared<Codes>(Codes {std::move(current), std::move(next), std::move(panic)});
    try {
        if (m_removalTicket)
            throw PinProtocolFailure("pendingConflict", "Завершите снятие PIN.");
        if (m_running)
            throw PinProtocolFailure("registrationUnavailable", "Смена PIN уже выполняется.");
        if (!sixDigits(codes->current) || !sixDigits(codes->next)
            || (codes->panic && !sixDigits(*codes->panic))
            || (codes->panic && sameSecret(codes->panic->view(), codes->next.view())))
            throw PinProtocolFailure("invalidInput", "Введите разные шестизначные коды.");
        // A prepared configuration is bound to its codes. If it was prepared for 111111 without a
        // panic PIN, a retry with 222222, or with a panic PIN added, is refused.
        if (m_prepared) {
            const bool samePanic = codes->panic.has_value() == m_pendingPanic.has_value()
                && (!codes->panic || sameSecret(codes->panic->view(), m_pendingPanic->view()));
            if (!m_pendingNew || !sameSecret(codes->next.view(), m_pendingNew->view())
                || !samePanic)
                throw PinProtocolFailure(
                    "pendingConflict", "Завершите смену теми же новыми кодами.");
        }
        check();
    } catch (...) {
        codes->wipe();
        throw;
    }
    auto result = co_await runLocked(codes, &PinManagementService::runChange);
    co_return result;
}

// Runs in three stages: prepare the configuration, activate it, then unlock with the new PIN and
// verify the keys. A retry skips the first stage once a configuration is prepared.
QCoro::Task<PinProtocolUnlock> PinManagementService::runChange(
    std::shared_ptr<Codes> codes, PinTransitionToken held)
{
    check();
    const auto store = guardedStore();
    const bool unprotected = m_parts.session->unprotected();
    const auto &localKey = *m_parts.session->localKey();
    if (!m_configuration || !m_configuration->prepared()) {
        // A configuration left by a failed prepare is cancelled and awaited, so that its run has
        // ended before a new one starts.
        if (m_configuration) {
            auto old = std::move(m_configuration);
            m_configuration.reset();
            co_await old->cancel();
            check();
        }
        co_await checkServer(!unprotected);
        if (!unprotected)
            co_await proveCurrent(store, codes);
        // The configuration is owned by this service, so a strong pointer in its callback would
        // keep both alive for ever.
        const std::weak_ptr<PinManagementService> weak = weak_from_this();
        m_configuration = PinConfigurationService::make({m_config, m_parts.native, store,
            m_parts.barrier, accountId(), identity().deviceId, [weak] {
                const auto self = weak.lock();
                return self && self->current();
            }});
        PinAuthority authority;
        // In a setup no PIN was proved, so m_held is empty and the authority carries no grant.
        if (m_held)
            authority.grant = m_held->access.grant.copy();
        std::optional<core::SecretBytes> panic;
        if (codes->panic)
            panic = codes->panic->copy();
        co_await m_configuration->prepare(m_parts.history, localKey.copy(), codes->next.copy(),
            unprotected ? "setup" : "change", identity().revision, std::move(authority),
            std::move(panic));
        check();
        // Remembered only after prepare succeeded; change compares the codes of a retry with
        // these.
        m_pendingNew = codes->next.copy();
        if (codes->panic)
            m_pendingPanic = codes->panic->copy();
        m_prepared = true;
    }

    // Needed only when a first PIN replaces unprotected mode. It is skipped after an activation
    // was sent, since the server may have left that mode already.
    if (unprotected && !m_configuration->activationSent()) {
        auto recovered = co_await m_config->recoverUnprotected(identity().revision);
        auto key = std::make_shared<core::SecretBytes>(std::move(recovered.second));
        try {
            check();
            if (!sameIdentity(recovered.first, identity()))
                throw PinProtocolFailure("revisionConflict", "Защита устройства изменилась.");
            const PinTransitionStore transitions(store, accountId(), identity().deviceId);
            // Staged before the unprotected records are removed, so the local key is handed to the
            // transition record while the old ones still exist.
            co_await transitions.stage(identity(), localKey.copy(), key->copy());
            check();
            const auto name = unprotectedName(accountId(), identity().deviceId);
            for (const auto &record : {name, name + ".staged"}) {
                co_await store->remove(record);
                // Read back because activation must not go on while an unprotected record remains;
                // a removal that returns without deleting is caught here.
                const auto back = co_await store->read(record);
                if (back)
                    throw PinProtocolFailure(
                        "recoveryIncomplete", "Не удалось включить защиту PIN.");
                check();
            }
        } catch (...) {
            key->clear();
            throw;
        }
        key->clear();
    }

    // Built anew and not reused from prepare, because a retry may arrive here without having gone
    // through that branch.
    PinAuthority authority;
    if (m_held)
        authority.grant = m_held->access.grant.copy();
    co_await m_configuration->activate(std::move(authority), held);
    check();
    // Closed only now, because the old grant was the authority for the activation.
    co_await closeHeld();
    check();

    // Read after the check, since a cancel would have taken m_configuration away.
    const auto nextRevision = m_configuration->ticket()->identity.revision;
    if (!m_newUnlock)
        m_newUnlock = makeUnlockService(store, true);
    auto unlock = co_await m_newUnlock->unlock(codes->next.copy(), nextRevision);
    // A flag and not an immediate throw: the new unlock already holds a grant, which must be
    // closed first.
    bool stale = !current();
    const bool sameKey = sameSecret(unlock.localKey.view(), localKey.view());
    std::exception_ptr failed;
    if (!stale && !sameKey)
        failed = std::make_exception_ptr(
            PinProtocolFailure("recoveryIncomplete", "Ключ устройства изменился."));
    // The history must open through the new credential as the same key, not merely open.
    if (!stale && !failed) {
        try {
            if (!m_parts.history->checkUnder)
                throw std::logic_error("history binding without checkUnder");
            co_await m_parts.history->checkUnder(store, unlock.identity, unlock.localKey.copy(),
                unlock.access.copy(), historyFailures());
        } catch (...) {
            failed = std::current_exception();
        }
        // Tested again because the session may have ended while the history was being checked.
        stale = !current();
    }
    // A lost session is reported as cancelled even if the key or history check failed as well.
    if (stale || failed) {
        auto grant = unlock.access.grant.copy();
        unlock.dispose();
        co_await closeGrant(m_api, std::move(grant));
        if (stale)
            throw cancelledChange();
        std::rethrow_exception(failed);
    }
    const auto expiresAt = unlock.access.expiresAt;
    const auto clock = m_parts.clock;
    const std::weak_ptr<PinManagementService> weak = weak_from_this();
    // The result carries its own copies, and its validity test holds only a weak pointer. It turns
    // false when the service is destroyed or cancelled, or when the grant expires.
    PinProtocolUnlock result {unlock.localKey.copy(), unlock.access.copy(), unlock.identity,
        [weak, expiresAt, clock] {
            const auto self = weak.lock();
            return self && self->current() && expiresAt > clock();
        },
        false};
    unlock.dispose();
    co_return result;
}

QCoro::Task<PinUnprotectedAccess> PinManagementService::remove(core::SecretBytes current)
{
    auto codes = std::make_shared<Codes>(Codes {std::move(current), {}, {}});
    const auto &session = m_parts.session;
    // Any configuration blocks a removal, even one that was merely begun, so the two ways of
    // changing the protection do not mix.
    if (m_running || !session || session->unprotected() || m_configuration
        || !sixDigits(codes->current)) {
        codes->wipe();
        throw PinProtocolFailure("invalidInput", "Введите текущий обычный PIN.");
    }
    // Needs `this->` because the parameter `current` hides the method.
    if (!this->current()) {
        codes->wipe();
        throw cancelledChange();
    }
    auto result = co_await runLocked(codes, &PinManagementService::runRemove);
    co_return result;
}

// Prepares the removal while the PIN still works, submits it, then opens the device without a PIN
// and compares the keys.
QCoro::Task<PinUnprotectedAccess> PinManagementService::runRemove(
    std::shared_ptr<Codes> codes, PinTransitionToken held)
{
    check();
    const auto store = guardedStore();
    const auto &localKey = *m_parts.session->localKey();
    const bool expired = m_removalTicket && !(m_removalTicket->expiresAt > m_parts.clock());
    // An expired ticket is replaced only if it was not submitted. After a submission the server
    // may already have acted on it, so a retry sends the same ticket again.
    if (!m_removalTicket || (!m_removalSubmitted && expired)) {
        if (m_removalTicket) {
            m_removalTicket->dispose();
            m_removalTicket.reset();
        }
        co_await checkServer(true);
        co_await proveCurrent(store, codes);
        PinAuthority authority;
        authority.grant = m_held->access.grant.copy();
        auto ticket = co_await m_config->prepare(
            identity().revision, "remove", "unprotected", std::move(authority));
        // Until it moves into m_removalTicket, the ticket belongs to this block, which has to
        // dispose it on each failure.
        try {
            check();
            if (!ticket.removalKey || pinProofWiped(*ticket.removalKey))
                throw PinProtocolFailure(
                    "invalidResponse", "Не удалось подготовить безопасное снятие PIN.");
            // The local key and the history are made ready for the new revision before the server
            // is asked, so they do not depend on the old PIN afterwards.
            const PinTransitionStore transitions(store, accountId(), identity().deviceId);
            co_await transitions.stage(ticket.identity, localKey.copy(), ticket.removalKey->copy());
            check();
            if (!m_parts.history->wrapForRevision)
                throw std::logic_error("history binding without wrapForRevision");
            co_await m_parts.history->wrapForRevision(
                store, ticket.identity, localKey.copy(), historyFailures());
            check();
            // Staging and wrapping take time; a ticket that ran out meanwhile is dropped before it
            // is submitted.
            if (!(ticket.expiresAt > m_parts.clock()))
                throw PinProtocolFailure("registrationUnavailable", "Время подготовки истекло.");
        } catch (...) {
            ticket.dispose();
            throw;
        }
        m_removalTicket = std::move(ticket);
    }

    // Set before the request for the same reason as the activation flag, and not taken back: a
    // lost reply leaves the outcome open.
    m_removalSubmitted = true;
    PinAuthority authority;
    // On a retry the grant may already be closed, if the earlier attempt failed after the server's
    // answer. The request then goes out without one.
    if (m_held)
        authority.grant = m_held->access.grant.copy();
    co_await m_config->remove(*m_removalTicket, identity().revision, std::move(authority));
    check();
    co_await closeHeld();
    check();

    if (!m_parts.openUnprotected)
        throw PinProtocolFailure(
            "migrationRequired", "Не удалось подтвердить режим устройства без PIN.");
    auto access = co_await m_parts.openUnprotected(store, held);
    // The caller does not get the access on a refusal, so it is disposed here and in the key
    // comparison below.
    if (!current()) {
        access.dispose();
        throw cancelledChange();
    }
    if (!sameSecret(access.localKey.view(), localKey.view())) {
        access.dispose();
        throw PinProtocolFailure("recoveryIncomplete", "Ключ устройства изменился.");
    }
    co_return access;
}

} // namespace pin
