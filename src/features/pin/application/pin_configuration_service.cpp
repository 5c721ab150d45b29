/*
 * Prepares a new PIN credential and later activates it, as two separate calls that share the
 * ticket and confirmation kept in the service. Each call runs its body inside the account's
 * operation barrier and catches any failure, so that secrets are cleared and waiters released
 * before the failure goes on to the caller. A cancellation raises m_number; a body compares the
 * number it started with after its awaits and stops when they differ. Temporary secrets live in a
 * shared Run, which a cancellation can wipe while the coroutine is suspended.
 */
#include "features/pin/application/pin_configuration_service.h"

#include "core/session/completion.h"
#include "core/session/pin_operation_barrier.h"
#include "core/session/pin_protocol_failure.h"
#include "features/pin/application/pin_transition_lock.h"
#include "features/pin/data/pin_envelope_store.h"
#include "features/pin/data/pin_guarded_store.h"
#include "features/pin/data/pin_native_client.h"
#include "features/pin/domain/pin_bytes.h"

namespace pin {

using core::session::PinProtocolFailure;

namespace {

PinProtocolFailure cancelledConfiguration()
{
    return PinProtocolFailure("cancelled", "Настройка PIN отменена.");
}

PinProtocolFailure busy()
{
    return PinProtocolFailure("registrationUnavailable", "Настройка PIN ещё выполняется.");
}

// Views the PIN's bytes in place, so that validation makes no second copy that would need wiping.
bool validPinBytes(const core::SecretBytes &pin)
{
    return validPin(std::string_view(reinterpret_cast<const char *>(pin.data()), pin.size()));
}

} // namespace

// What one prepare holds; the service's wipe callback reaches it while it runs.
struct PinConfigurationService::Run
{
    std::shared_ptr<PinHistoryBinding> history;
    std::shared_ptr<core::SecretBytes> localKey;
    std::shared_ptr<core::SecretBytes> pin;
    std::shared_ptr<core::SecretBytes> panicPin;
    std::shared_ptr<PinAuthority> authority;
    std::string purpose;
    std::int64_t expectedRevision = 0;

    std::optional<PinConfigurationTicket> ticket;
    std::vector<std::shared_ptr<PinNativeStart>> starts;
    std::optional<PinConfigurationRegistration> responses;
    // Index 0 is the normal PIN; index 1 is the panic PIN and exists only when one was given.
    // runPrepare relies on this order.
    std::vector<PinNativeRegistration> registrations;
    std::optional<PinNativeLogin> login;
    core::SecretBytes stagedResponse;

    // Clears what only the native and server exchange needed. It is apart from wipeAll because a
    // successful prepare calls it after the ticket has moved into the service.
    void wipeExchange()
    {
        if (responses)
            responses->dispose();
        stagedResponse.clear();
        for (const auto &start : starts)
            start->dispose();
        for (auto &registration : registrations)
            registration.dispose();
    }
    // Can run several times for one Run: from cancelNow through m_wipe, from the failure path of
    // runPrepare and at the end of prepare. Each part may still be absent, depending on how far
    // the run got, hence the null checks.
    void wipeAll()
    {
        wipeExchange();
        if (login)
            login->dispose();
        if (ticket)
            ticket->dispose();
        // The buffers are cleared but the pointers stay, so a coroutine that resumes after a
        // cancellation still dereferences valid objects until its next check throws.
        for (const auto &secret : {localKey, pin, panicPin}) {
            if (secret)
                secret->clear();
        }
        if (authority) {
            if (authority->grant)
                authority->grant->clear();
            if (authority->legacyProof)
                authority->legacyProof->clear();
        }
    }
};

// The constructor is private, so make_shared cannot reach it. Instances must be owned by a
// shared_ptr, because prepare and activate call shared_from_this.
std::shared_ptr<PinConfigurationService> PinConfigurationService::make(Parts parts)
{
    return std::shared_ptr<PinConfigurationService>(new PinConfigurationService(std::move(parts)));
}

PinConfigurationService::PinConfigurationService(Parts parts)
    : m_parts(std::move(parts))
{ }

PinConfigurationService::~PinConfigurationService()
{
    cancelNow();
}

// Throws when the operation was cancelled since it took `number`, or when the owner no longer
// wants the result. An empty `current` callback counts as still wanted.
void PinConfigurationService::check(std::uint64_t number) const
{
    if (number != m_number || (m_parts.current && !m_parts.current()))
        throw cancelledConfiguration();
}

void PinConfigurationService::clearPrepared()
{
    if (m_barrierRelease) {
        // Moved out and emptied before the call, so a release that leads back into this service
        // finds nothing left to release.
        auto release = std::move(m_barrierRelease);
        m_barrierRelease = nullptr;
        release();
    }
    if (m_ticket) {
        m_ticket->dispose();
        m_ticket.reset();
    }
    if (m_confirmation) {
        m_confirmation->clear();
        m_confirmation.reset();
    }
    m_activationSent = false;
}

void PinConfigurationService::cancelNow()
{
    // Must be raised before anything is wiped. A run that started with number 3 then meets
    // m_number 4 at its next check and stops instead of going on with cleared secrets.
    ++m_number;
    clearPrepared();
    for (const auto &secret : m_secrets)
        secret->clear();
    m_secrets.clear();
    // Set only while runPrepare is working; it wipes the Run that this service otherwise does not
    // hold. Moved out first for the same reason as the barrier release.
    if (m_wipe) {
        auto wipe = std::move(m_wipe);
        m_wipe = nullptr;
        wipe();
    }
}

QCoro::Task<void> PinConfigurationService::cancel()
{
    cancelNow();
    // The operation resets m_running before it fires, so this copy keeps the completion alive for
    // the wait.
    const auto running = m_running;
    if (running)
        co_await *running;
}

QCoro::Task<void> PinConfigurationService::prepare(std::shared_ptr<PinHistoryBinding> history,
    core::SecretBytes localKey, core::SecretBytes pin, std::string purpose,
    std::int64_t expectedRevision, PinAuthority authority,
    std::optional<core::SecretBytes> panicPin)
{
    if (m_running)
        throw busy();
    // A ticket from an earlier prepare blocks a new one until cancel, even after its activation,
    // since activate leaves the ticket in place. A panic PIN equal to the normal one is refused,
    // as are a local key that is not 32 bytes long and a history that belongs to another account.
    if (m_ticket || !validPinBytes(pin) || (panicPin && !validPinBytes(*panicPin))
        || (panicPin && sameSecret(panicPin->view(), pin.view())) || localKey.size() != 32
        || pinProofWiped(localKey) || !history || history->accountId != m_parts.accountId)
        throw PinProtocolFailure("invalidInput", "Проверьте новые коды PIN.");
    auto run = std::make_shared<Run>();
    run->history = std::move(history);
    run->localKey = std::make_shared<core::SecretBytes>(std::move(localKey));
    run->pin = std::make_shared<core::SecretBytes>(std::move(pin));
    if (panicPin)
        run->panicPin = std::make_shared<core::SecretBytes>(std::move(*panicPin));
    run->authority = std::make_shared<PinAuthority>(std::move(authority));
    run->purpose = std::move(purpose);
    run->expectedRevision = expectedRevision;
    // Shares the buffers with the Run, so cancelNow can clear the codes and the local key before
    // the body has even started and set m_wipe.
    m_secrets = {run->localKey, run->pin};
    if (run->panicPin)
        m_secrets.push_back(run->panicPin);

    const auto number = m_number;
    const std::weak_ptr<PinConfigurationService> weak = weak_from_this();
    // The registration lets the barrier cancel this service between prepare and activate too, not
    // just during a run. It holds a weak pointer and so does not keep the service alive.
    if (!m_barrierRelease) {
        m_barrierRelease = m_parts.barrier->own(m_parts.accountId, [weak]() -> QCoro::Task<void> {
            if (const auto service = weak.lock())
                service->cancelNow();
            co_return;
        });
    }
    const auto running = std::make_shared<core::session::Completion>();
    m_running = running;
    auto self = shared_from_this();
    const core::session::PinOperationBarrier::Body body
        = [self, run, number] { return self->runPrepare(run, number); };
    const core::session::PinOperationBarrier::Cancel onCleanup = [weak] {
        if (const auto service = weak.lock())
            service->cancelNow();
    };
    std::exception_ptr failure;
    // The failure is held back so that the wiping, the barrier release and the completion below
    // happen on success and failure alike.
    try {
        co_await m_parts.barrier->run(m_parts.accountId, body, onCleanup);
    } catch (...) {
        failure = std::current_exception();
    }
    // After a success this does not touch the prepared ticket: it was moved into m_ticket and the
    // Run's optional was reset.
    run->wipeAll();
    for (const auto &secret : m_secrets)
        secret->clear();
    m_secrets.clear();
    // Without a prepared ticket there is nothing left to cancel later, so the registration goes;
    // with one it stays until clearPrepared.
    if (!m_ticket && m_barrierRelease) {
        auto release = std::move(m_barrierRelease);
        m_barrierRelease = nullptr;
        release();
    }
    if (m_running == running)
        m_running.reset();
    // Fired after m_running is reset, so a caller waiting in cancel finds the service idle when it
    // resumes.
    running->fire();
    if (failure)
        std::rethrow_exception(failure);
}

// Each await is followed by check(n), because a cancellation can wipe the Run during the
// suspension. Calls get copies of the secrets, so the Run's own buffers remain for the later steps
// and for wiping.
QCoro::Task<void> PinConfigurationService::runPrepare(std::shared_ptr<Run> run, std::uint64_t n)
{
    m_wipe = [run] { run->wipeAll(); };
    try {
        check(n);
        const bool withPanic = run->panicPin != nullptr;
        run->ticket = co_await m_parts.api->prepare(run->expectedRevision, run->purpose,
            withPanic ? "normal-and-panic" : "normal", run->authority->copy());
        check(n);
        const auto &ticket = *run->ticket;
        auto normalStart = co_await m_parts.native->startRegistration(run->pin->copy());
        run->starts.push_back(normalStart);
        check(n);
        std::shared_ptr<PinNativeStart> panicStart;
        if (withPanic) {
            panicStart = co_await m_parts.native->startRegistration(run->panicPin->copy());
            run->starts.push_back(panicStart);
            check(n);
        }
        std::optional<core::SecretBytes> panicRequest;
        if (panicStart)
            panicRequest = panicStart->message.copy();
        run->responses = co_await m_parts.api->registerPin(
            ticket, normalStart->message.copy(), run->authority->copy(), std::move(panicRequest));
        check(n);
        auto normalRegistration = co_await m_parts.native->finishRegistration(
            run->pin->copy(), normalStart, run->responses->normal.copy());
        run->registrations.push_back(std::move(normalRegistration));
        check(n);
        if (withPanic) {
            auto panicRegistration = co_await m_parts.native->finishRegistration(
                run->panicPin->copy(), panicStart, run->responses->panic->copy());
            run->registrations.push_back(std::move(panicRegistration));
            check(n);
        }
        // The test login uses the PIN just registered, and its start message travels with the
        // stage request, so the server's answer can be finished into a login at once.
        auto loginStart = co_await m_parts.native->startLogin(run->pin->copy());
        run->starts.push_back(loginStart);
        check(n);
        std::optional<core::SecretBytes> panicUpload;
        if (withPanic)
            panicUpload = run->registrations[1].message.copy();
        run->stagedResponse
            = co_await m_parts.api->stage(ticket, run->registrations[0].message.copy(),
                loginStart->message.copy(), run->authority->copy(), std::move(panicUpload));
        check(n);
        run->login = co_await m_parts.native->finishLogin(
            run->pin->copy(), loginStart, run->stagedResponse.copy(), ticket.context());
        check(n);
        // The local envelope is created from the registration's export key. The test login must
        // therefore yield the same key, and a mismatch stops here, before any local record is
        // written.
        if (!run->login
            || !sameSecret(run->login->exportKey.view(), run->registrations[0].exportKey.view()))
            throw PinProtocolFailure("invalidResponse", "Не удалось подтвердить новую защиту PIN.");
        const std::weak_ptr<PinConfigurationService> weak = weak_from_this();
        // Local writes get the same test as the steps here: the guard throws once the service is
        // gone or the number has moved on.
        auto guarded = std::make_shared<PinGuardedStore>(m_parts.store, [weak, n] {
            const auto service = weak.lock();
            if (!service)
                throw cancelledConfiguration();
            service->check(n);
        });
        const PinEnvelopeStore envelopes(guarded, m_parts.accountId, m_parts.deviceId);
        // Points into the vector, which stays valid because no registration is added after this
        // line.
        const core::SecretBytes *panicExport
            = withPanic ? &run->registrations[1].exportKey : nullptr;
        auto record = envelopes.create(
            ticket.identity, *run->localKey, run->registrations[0].exportKey, panicExport);
        check(n);
        std::optional<core::SecretBytes> panicExportCopy;
        if (panicExport)
            panicExportCopy = panicExport->copy();
        co_await envelopes.stage(std::move(record), run->localKey->copy(),
            run->registrations[0].exportKey.copy(), std::move(panicExportCopy));
        check(n);
        if (!run->history->wrapForRevision)
            throw std::logic_error("history binding without wrapForRevision");
        co_await run->history->wrapForRevision(guarded, ticket.identity, run->localKey->copy(),
            pinHistoryWrapFailures("invalidResponse", "Не удалось подготовить перенос истории.",
                "Не удалось проверить перенос истории."));
        check(n);
        // No await follows the last check, so confirmation and ticket appear together and a
        // cancellation cannot fall between them.
        m_confirmation = run->login->message.copy();
        m_ticket = std::move(run->ticket);
        // A moved-from optional still holds a value, and wipeAll would dispose it. After this
        // reset the `ticket` reference above must not be used.
        run->ticket.reset();
        m_wipe = nullptr;
        run->login->dispose();
        run->wipeExchange();
    } catch (...) {
        m_wipe = nullptr;
        run->wipeAll();
        // A cancelled prepare reports the cancellation, whatever else went wrong meanwhile.
        check(n);
        throw;
    }
}

// A failure that is not a cancellation keeps the ticket and the confirmation, so the same
// activation can be sent again without a new prepare.
QCoro::Task<void> PinConfigurationService::activate(PinAuthority authority, PinTransitionToken held)
{
    if (m_running)
        throw busy();
    if (!m_ticket || !m_confirmation)
        throw PinProtocolFailure("invalidInput", "Сначала подготовьте защиту PIN.");
    const auto number = m_number;
    const auto running = std::make_shared<core::session::Completion>();
    m_running = running;
    auto self = shared_from_this();
    // Shared with the body so that the grant and the legacy proof can be cleared below, whichever
    // way the body ended.
    auto shared = std::make_shared<PinAuthority>(std::move(authority));
    const std::weak_ptr<PinConfigurationService> weak = self;
    const core::session::PinOperationBarrier::Body body
        = [self, number, shared, held] { return self->runActivate(number, shared, held); };
    const core::session::PinOperationBarrier::Cancel onCleanup = [weak] {
        if (const auto service = weak.lock())
            service->cancelNow();
    };
    std::exception_ptr failure;
    try {
        co_await m_parts.barrier->run(m_parts.accountId, body, onCleanup);
    } catch (...) {
        failure = std::current_exception();
    }
    if (shared->grant)
        shared->grant->clear();
    if (shared->legacyProof)
        shared->legacyProof->clear();
    if (m_running == running)
        m_running.reset();
    running->fire();
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<void> PinConfigurationService::runActivate(
    std::uint64_t number, std::shared_ptr<PinAuthority> authority, PinTransitionToken held)
{
    auto self = shared_from_this();
    // The lambda is a coroutine that reads its captures after suspending. As a local of this
    // frame, it lives until the awaited run has finished.
    const PinTransitionLock::Action action
        = [self, number, authority](PinTransitionToken) -> QCoro::Task<void> {
        self->check(number);
        // Set before the request, because a failed or lost reply does not show whether the server
        // switched. It stays true until clearPrepared.
        self->m_activationSent = true;
        co_await self->m_parts.api->activate(
            *self->m_ticket, self->m_confirmation->copy(), authority->copy());
        self->check(number);
    };
    co_await PinTransitionLock::run(m_parts.accountId, m_parts.deviceId, std::move(held), action);
}

} // namespace pin
