/*
 * Ends either side's half of a call set-up by dropping its secrets; the ids and offer key stay
 * readable.
 */
#include "features/calls/crypto/call_offers.h"

namespace calls {

void PendingOffer::dispose()
{
    if (m_disposed)
        return;
    m_disposed = true;
    m_ephemeral.reset();
    m_firstSecret = sigproto::SecretBytes();
}

void IncomingOffer::dispose()
{
    m_firstSecret = sigproto::SecretBytes();
}

} // namespace calls
