/*
 * Holds one account's unlock secrets and ends them together: dispose() closes the lease and clears
 * the secrets that are present, and valid() then stays false for good. The destructor calls
 * dispose() as well, so its steps must tolerate running twice.
 */
#include "features/pin/application/pin_session.h"

#include "features/pin/application/pin_protocol_lease.h"

namespace pin {

PinSession::PinSession(std::string accountId, std::optional<core::SecretBytes> pinProof,
    std::optional<core::SecretBytes> localKey, std::shared_ptr<PinProtocolLease> lease,
    std::optional<PinEnvelopeIdentity> identity, bool unprotected)
    : m_accountId(std::move(accountId))
    , m_pinProof(std::move(pinProof))
    , m_localKey(std::move(localKey))
    , m_lease(std::move(lease))
    , m_identity(std::move(identity))
    , m_unprotected(unprotected)
{ }

PinSession::~PinSession()
{
    dispose();
}

bool PinSession::valid() const
{
    if (m_disposed)
        return false;
    // Without a lease the session lasts until it is disposed.
    return m_lease ? m_lease->valid() : true;
}

void PinSession::dispose()
{
    m_disposed = true;
    if (m_lease)
        m_lease->close();
    if (m_pinProof)
        m_pinProof->clear();
    if (m_localKey)
        m_localKey->clear();
}

} // namespace pin
