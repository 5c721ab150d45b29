/*
 * Ties an operation to one PIN session: the test passes only while the captured session is valid,
 * belongs to the account and is still the current one.
 */
#include "features/calls/group/call_pin_scope.h"

#include "features/pin/application/pin_session.h"

namespace calls {

CallPinScope::CallPinScope(std::string accountId, std::function<bool()> current, CurrentSession now)
    : m_accountId(std::move(accountId))
    , m_current(std::move(current))
    , m_now(std::move(now))
    , m_captured(m_now ? m_now() : nullptr)
{ }

bool CallPinScope::test() const
{
    if (!m_current || !m_current() || !m_captured || !m_captured->valid()
        || m_captured->accountId() != m_accountId)
        return false;
    // Pointers are compared, so a new session of the same account fails too.
    return m_now && m_now() == m_captured;
}

void CallPinScope::check() const
{
    if (!test())
        throw PinCheckDeferred();
}

} // namespace calls
