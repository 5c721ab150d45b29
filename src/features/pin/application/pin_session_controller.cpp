/*
 * Swaps the single session whenever the account is unlocked or locked. Each unlock method calls
 * lock(), which publishes null, and then publishes the new session, so the publisher is called
 * twice per unlock. The two methods that take an access object first test that it is current,
 * before the running session is touched.
 */
#include "features/pin/application/pin_session_controller.h"

#include "core/session/pin_protocol_failure.h"
#include "features/pin/application/pin_protocol_lease.h"

namespace pin {

PinSessionController::PinSessionController(std::shared_ptr<PinSession> initial)
    : m_session(std::move(initial))
{ }

PinSessionController::~PinSessionController()
{
    *m_alive = false;
    if (m_session)
        m_session->dispose();
}

void PinSessionController::publish(std::shared_ptr<PinSession> session)
{
    m_session = std::move(session);
    if (m_publish)
        m_publish();
}

void PinSessionController::lock()
{
    // Emptied before dispose(), so that a lock() re-entered while the lease closes finds no
    // session.
    auto old = std::move(m_session);
    m_session.reset();
    if (old)
        old->dispose();
    publish(nullptr);
}

void PinSessionController::unlock(const std::string &accountId,
    const std::optional<core::SecretBytes> &proof, const std::optional<core::SecretBytes> &localKey)
{
    // Old secrets are cleared here, before the copies below, so the arguments must not refer to
    // the running session's own proof or key.
    lock();
    std::optional<core::SecretBytes> proofCopy;
    std::optional<core::SecretBytes> keyCopy;
    if (proof)
        proofCopy = proof->copy();
    if (localKey)
        keyCopy = localKey->copy();
    publish(std::make_shared<PinSession>(
        accountId, std::move(proofCopy), std::move(keyCopy), nullptr, std::nullopt, false));
}

void PinSessionController::unlockProtocol(
    const PinProtocolUnlock &unlock, std::shared_ptr<const PinProtocolApi> api)
{
    if (!unlock.current())
        throw core::session::PinProtocolFailure("cancelled", "Вход отменён.");
    lock();
    // The lease's callback must not lock a newer session: a closed lease never calls back, and
    // the controller it names may be gone.
    const std::weak_ptr<bool> alive = m_alive;
    auto lease = PinProtocolLease::make(
        std::move(api), unlock.access,
        [this, alive] {
            if (alive.lock())
                lock();
        },
        m_leaseClock);
    // Its own copy of the key lets the caller dispose the unlock afterwards; this path has no
    // proof to keep.
    publish(std::make_shared<PinSession>(unlock.identity.accountId, std::nullopt,
        unlock.localKey.copy(), std::move(lease), unlock.identity, false));
}

void PinSessionController::unlockUnprotected(const PinUnprotectedAccess &access)
{
    if (!access.current())
        throw core::session::PinProtocolFailure("cancelled", "Операция отменена.");
    lock();
    publish(std::make_shared<PinSession>(access.identity.accountId, std::nullopt,
        access.localKey.copy(), nullptr, access.identity, true));
}

} // namespace pin
