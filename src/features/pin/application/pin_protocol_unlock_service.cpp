/*
 * Drives a PIN login as a chain of resumable steps. unlock() hands run() to the account's barrier;
 * run() prepares an attempt, fetches the challenge, lets decode() try the responses and open the
 * envelope, then sends the finish and runs the recovery. Results collect in one Pending record, so
 * a retry after an offline failure goes on from the first step without a result. cancel() raises
 * m_generation, and a run that sees another number after a wait throws instead of using what it
 * received. Success and failures other than "offline" and "pendingConflict" end in clear().
 */
#include "features/pin/application/pin_protocol_unlock_service.h"

#include "core/session/pin_operation_barrier.h"
#include "core/session/pin_protocol_failure.h"
#include "features/pin/application/pin_protocol_recovery.h"
#include "features/pin/data/pin_envelope_store.h"
#include "features/pin/data/pin_native_client.h"
#include "features/pin/data/pin_protocol_api.h"
#include "features/pin/domain/pin_bytes.h"

namespace pin {

using core::session::PinProtocolFailure;

// The state of one attempt, kept across retries. run() skips a step whose result is already here:
// challenge, decoded and material each guard one step.
struct PinProtocolUnlockService::Pending
{
    core::SecretBytes pin;
    PinProtocolAttempt attempt;
    std::shared_ptr<PinNativeStart> start;
    PinEnvelopeIdentity identity;
    std::optional<PinProtocolChallenge> challenge;
    std::optional<PinNativeLogin> login;
    std::optional<core::SecretBytes> localKey;
    // Slot 1 is the panic PIN. It stays empty, like localKey, when no response opened or when the
    // panic PIN is refused as wrong.
    std::optional<int> slot;
    std::optional<core::SecretBytes> finalMessage;
    std::optional<api::EmergencyMaterial> material;
    // Set at the first finish and not moved by retries, so repeated sending cannot stretch the
    // retry window.
    std::optional<core::UtcTime> finishingSince;
    // A flag of its own, because a wrong PIN leaves login and localKey empty; without it a retry
    // would try the same responses again.
    bool decoded = false;

    void dispose()
    {
        pin.clear();
        if (start)
            start->dispose();
        if (login)
            login->dispose();
        if (localKey)
            localKey->clear();
        if (finalMessage)
            finalMessage->clear();
    }
};

namespace {

PinProtocolFailure cancelled()
{
    return PinProtocolFailure("cancelled", "Вход отменён.");
}

} // namespace

std::shared_ptr<PinProtocolUnlockService> PinProtocolUnlockService::make(Parts parts)
{
    if (!parts.clock)
        parts.clock = &core::UtcTime::now;
    return std::shared_ptr<PinProtocolUnlockService>(
        new PinProtocolUnlockService(std::move(parts)));
}

PinProtocolUnlockService::PinProtocolUnlockService(Parts parts)
    : m_parts(std::move(parts))
{ }

PinProtocolUnlockService::~PinProtocolUnlockService()
{
    if (m_barrierRelease)
        m_barrierRelease();
    if (m_pending)
        m_pending->dispose();
}

// Called after a wait, before its result is used: a cancel during the wait has already wiped and
// dropped the pending attempt.
void PinProtocolUnlockService::check(std::uint64_t generation) const
{
    if (generation != m_generation)
        throw cancelled();
}

void PinProtocolUnlockService::clear()
{
    if (m_barrierRelease) {
        // The callback is moved out and the member emptied before the call, so a release that
        // leads back here finds nothing to release twice. The explicit nullptr is needed because a
        // moved-from std::function has an unspecified state.
        auto release = std::move(m_barrierRelease);
        m_barrierRelease = nullptr;
        release();
    }
    if (m_pending) {
        m_pending->dispose();
        m_pending.reset();
    }
}

void PinProtocolUnlockService::cancel()
{
    // The running coroutine is not stopped here. It learns of the cancel at its next generation
    // check, and m_running stays set until it has left, so no second run overlaps it. The barrier
    // ownership is left to clear() or the destructor.
    ++m_generation;
    if (m_pending) {
        m_pending->dispose();
        m_pending.reset();
    }
}

void PinProtocolUnlockService::cancelForCleanup()
{
    cancel();
    if (m_parts.onCancel)
        m_parts.onCancel();
}

QCoro::Task<void> PinProtocolUnlockService::closeAccess(
    std::shared_ptr<const PinProtocolApi> api, PinProtocolAccess access)
{
    // Failures end here, so the callers can go on to throw their own reason. The local copy of the
    // access is disposed whether or not the server answered.
    try {
        co_await api->close(access.grant.copy());
    } catch (...) {
        // the grant runs out by itself on the server
    }
    access.dispose();
}

QCoro::Task<PinProtocolUnlock> PinProtocolUnlockService::unlock(
    core::SecretBytes pin, std::int64_t expectedRevision)
{
    auto self = shared_from_this();
    const std::weak_ptr<PinProtocolUnlockService> weak = self;
    // std::function needs a callable that can be copied, so the PIN sits behind a shared pointer.
    // run() moves it out, which means the action can be used for one call only.
    const std::function<QCoro::Task<PinProtocolUnlock>()> action
        = [self, pin = std::make_shared<core::SecretBytes>(std::move(pin)), expectedRevision] {
              return self->run(std::move(*pin), expectedRevision);
          };
    // A weak pointer, so that the barrier's callback does not keep the service alive.
    const core::session::PinOperationBarrier::Cancel onCleanup = [weak] {
        if (const auto service = weak.lock())
            service->cancelForCleanup();
    };
    auto result
        = co_await m_parts.barrier->run<PinProtocolUnlock>(m_parts.accountId, action, onCleanup);
    co_return result;
}

QCoro::Task<void> PinProtocolUnlockService::decode(
    std::shared_ptr<Pending> pending, std::uint64_t generation)
{
    // All responses are tried, even after one has opened: a second success makes the challenge
    // contradictory and fails the attempt. If none opens, the PIN is treated as wrong, and run()
    // still sends a finish.
    for (const auto &response : pending->challenge->responses) {
        auto login = co_await m_parts.native->finishLogin(
            pending->pin.copy(), pending->start, response.copy(), pending->challenge->context);
        if (generation != m_generation) {
            if (login)
                login->dispose();
            throw cancelled();
        }
        if (!login)
            continue;
        if (pending->login) {
            login->dispose();
            throw PinProtocolFailure("invalidResponse", "Противоречивый протокольный ответ.");
        }
        pending->login = std::move(login);
    }
    if (pending->login) {
        auto selection = co_await m_parts.envelopes->readForUnlock(pending->identity);
        check(generation);
        // A staged envelope comes from an interrupted transition and is accepted only when a
        // recovery is there to promote it later in run().
        if (!selection || (selection->staged && !m_parts.recovery))
            throw PinProtocolFailure(
                "localProtectionMissing", "Защита этого устройства не найдена.");
        auto opened = selection->record.open(pending->login->exportKey);
        check(generation);
        if (!opened)
            throw PinProtocolFailure("localProtectionMissing", "Локальная защита PIN повреждена.");
        if (opened->slot == 1 && m_parts.refusePanicAsWrong) {
            opened->localKey.clear();
            pending->login->dispose();
            // Dropping the login and leaving localKey and slot empty puts the attempt in the same
            // state as a wrong PIN, so run() takes the path with zero bytes and empty material.
            pending->login.reset();
            pending->decoded = true;
            co_return;
        }
        pending->localKey = opened->localKey.copy();
        pending->slot = opened->slot;
    }
    pending->decoded = true;
}

QCoro::Task<PinProtocolUnlock> PinProtocolUnlockService::run(
    core::SecretBytes pin, std::int64_t expectedRevision)
{
    const std::string_view pinText(reinterpret_cast<const char *>(pin.data()), pin.size());
    if (!validPin(pinText))
        throw PinProtocolFailure("invalidInput", "Введите шесть цифр PIN.");
    // This refusal and the one for a malformed PIN come before the try block, so neither clears
    // the pending attempt or resets the m_running flag of the run in progress.
    if (m_running)
        throw PinProtocolFailure("attemptUnavailable", "Предыдущая попытка ещё выполняется.");
    m_running = true;
    // Both generations are taken before the first wait. The first detects a cancel of this
    // service; the second goes into the result, which stops being valid once the barrier's number
    // for the account changes.
    const auto g = m_generation;
    const auto barrierGeneration = m_parts.barrier->generation(m_parts.accountId);
    std::optional<PinProtocolAccess> access;
    try {
        if (m_pending) {
            const auto &p = *m_pending;
            // Before the first finish the attempt's own expiry counts; afterwards 300 seconds from
            // that finish do. With a first finish at 12:00:00, a retry at 12:04:59 must bring the
            // same PIN and revision, while one at 12:05:00 drops the old attempt and prepares a
            // new one.
            const auto windowEnd
                = p.finishingSince ? addSeconds(*p.finishingSince, 300) : p.attempt.expiresAt;
            if (m_parts.clock() < windowEnd) {
                if (!sameSecret(p.pin.view(), pin.view()) || p.attempt.revision != expectedRevision)
                    throw PinProtocolFailure(
                        "pendingConflict", "Завершите предыдущую попытку тем же PIN.");
            } else {
                m_pending->dispose();
                m_pending.reset();
            }
        }
        // Ownership outlives an offline failure together with the pending attempt, so a retry
        // finds it already held and does not take it again.
        if (!m_barrierRelease) {
            const std::weak_ptr<PinProtocolUnlockService> weak = weak_from_this();
            m_barrierRelease
                = m_parts.barrier->own(m_parts.accountId, [weak]() -> QCoro::Task<void> {
                      if (const auto service = weak.lock())
                          service->cancelForCleanup();
                      co_return;
                  });
        }
        if (!m_pending) {
            auto attempt = co_await m_parts.api->prepare(expectedRevision);
            check(g);
            // The identity is built from the attempt's revision and credential before the attempt
            // is moved into the pending record below.
            auto identity = makeIdentity(
                m_parts.accountId, m_parts.deviceId, attempt.revision, attempt.credentialId);
            auto start = co_await m_parts.native->startLogin(pin.copy());
            // The new start belongs to no pending record yet, so cancel() could not have wiped it;
            // it has to be disposed here.
            if (g != m_generation) {
                start->dispose();
                throw cancelled();
            }
            auto pending = std::make_shared<Pending>();
            pending->pin = pin.copy();
            pending->attempt = std::move(attempt);
            pending->start = std::move(start);
            pending->identity = std::move(identity);
            m_pending = std::move(pending);
        }
        pin.clear(); // the pending attempt holds the one copy from here on
        // A shared copy keeps the record in memory if cancel() resets m_pending during a wait. Its
        // secrets are wiped by then, hence the check after each wait before it is used.
        const auto pending = m_pending;
        if (!pending->challenge) {
            auto challenge
                = co_await m_parts.api->begin(pending->attempt, pending->start->message.copy());
            check(g);
            pending->challenge = std::move(challenge);
        }
        if (!pending->decoded)
            co_await decode(pending, g);
        // Material is the mark that this block is complete. A retry after a lost finish skips it
        // and sends the stored message and material again.
        if (!pending->material) {
            if (pending->slot == 1) {
                // A panic unlock that cannot send its alert fails, so that the user learns of it
                // and a retry builds the alert again; no finish goes out for the attempt. The
                // text is the same whatever the builder met: the builder's own texts would name
                // the alert to an onlooker, so they reach the diagnostics only, as codes.
                std::optional<api::EmergencyMaterial> built;
                std::string quiet;
                if (!m_parts.materialBuilder) {
                    quiet = kQuietBuildFailed;
                } else {
                    try {
                        auto building
                            = m_parts.materialBuilder(pending->attempt, pending->localKey->copy());
                        built = co_await std::move(building);
                    } catch (const core::Failure &e) {
                        quiet = e.code().empty() ? std::string(kQuietBuildFailed) : e.code();
                    } catch (const std::exception &e) {
                        quiet = e.what();
                    } catch (...) {
                        quiet = kQuietBuildFailed;
                    }
                }
                // A build stopped by a cancel or a lock is no failure to report.
                if (!quiet.empty() && m_parts.reportQuietly && g == m_generation)
                    m_parts.reportQuietly(quiet);
                // Comes before the test of the result, so a cancelled build ends as "cancelled"
                // and not as a failed login.
                check(g);
                if (!built)
                    throw PinProtocolFailure("attemptUnavailable", "Не удалось завершить вход.");
                pending->material = std::move(*built);
            } else {
                pending->material = PinProtocolApi::emptyMaterial();
            }
            // No response opened: the finish still goes out, with 64 zero bytes, so that the
            // server counts the attempt as a wrong PIN.
            pending->finalMessage
                = pending->login ? pending->login->message.copy() : core::SecretBytes(64);
            // The final message has been copied, and decoding is over, so the login and start
            // secrets can be wiped before the finish goes out.
            if (pending->login) {
                pending->login->dispose();
                pending->login.reset();
            }
            pending->start->dispose();
        }
        if (!pending->finishingSince)
            pending->finishingSince = m_parts.clock();
        access = co_await m_parts.api->finish(
            pending->attempt, pending->finalMessage->copy(), *pending->material);
        // The server has already granted access at this point, so a cancelled run has to give it
        // back before it throws.
        if (g != m_generation) {
            co_await closeAccess(m_parts.api, std::move(*access));
            throw cancelled();
        }
        // Reached without a local key when the server accepted a finish made of zero bytes. Such a
        // grant is closed and not handed out.
        if (!pending->localKey) {
            co_await closeAccess(m_parts.api, std::move(*access));
            throw PinProtocolFailure("invalidResponse", "Сервер не подтвердил протокольный вход.");
        }
        if (m_parts.recovery) {
            const auto expiresAt = access->expiresAt;
            const auto clock = m_parts.clock;
            const std::weak_ptr<PinProtocolUnlockService> weak = weak_from_this();
            // The recovery calls this around its own waits, so it stops on a cancel, on the end of
            // the service or once the grant has run out.
            const std::function<void()> recoveryCheck = [weak, g, expiresAt, clock] {
                const auto service = weak.lock();
                if (!service || service->m_generation != g)
                    throw cancelled();
                if (!(expiresAt > clock()))
                    throw PinProtocolFailure("sessionExpired", "Сеанс PIN истёк.");
            };
            // The flag carries the failure out of the handler, since co_await is not allowed
            // inside a catch block and the access must be closed with a wait.
            bool recovered = true;
            try {
                co_await m_parts.recovery->complete(
                    pending->identity, pending->localKey->copy(), access->copy(), recoveryCheck);
                check(g);
            } catch (...) {
                recovered = false;
            }
            if (!recovered) {
                co_await closeAccess(m_parts.api, std::move(*access));
                clear();
                throw PinProtocolFailure("recoveryIncomplete",
                    "Не удалось завершить перенос защиты PIN. Повторите вход.");
            }
        }
        const auto barrier = m_parts.barrier;
        const auto accountId = m_parts.accountId;
        const auto expiresAt = access->expiresAt;
        const auto clock = m_parts.clock;
        const std::weak_ptr<PinProtocolUnlockService> weak = weak_from_this();
        // The key is copied into the result before clear() wipes the pending one. clear() leaves
        // m_generation alone, so the result stays valid until a later cancel(), a barrier change,
        // the expiry or the end of this service.
        PinProtocolUnlock result {pending->localKey->copy(), std::move(*access), pending->identity,
            [weak, g, barrier, accountId, barrierGeneration, expiresAt, clock] {
                const auto service = weak.lock();
                return service && service->m_generation == g
                    && barrier->generation(accountId) == barrierGeneration && expiresAt > clock();
            },
            false};
        clear();
        m_running = false;
        co_return result;
    } catch (const PinProtocolFailure &failure) {
        m_running = false;
        // After "offline" the attempt is kept for a retry, and after "pendingConflict" it still
        // belongs to the earlier PIN. Other failures wipe it and release the barrier.
        if (failure.code() != "offline" && failure.code() != "pendingConflict")
            clear();
        throw;
    } catch (...) {
        m_running = false;
        clear();
        throw;
    }
}

} // namespace pin
