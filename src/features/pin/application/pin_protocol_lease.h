#pragma once

// Keeps a PIN session's server grant alive: renews it a minute before each expiry, never lives
// past 12 hours, judges validity by the wall clock and a monotonic clock, asks the server to end
// the session when closed, and calls its owner once when it has expired. A renewal lost offline
// leaves the session to its current deadline.

#include "features/pin/application/pin_lease_clock.h"
#include "features/pin/data/pin_protocol_types.h"

#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

namespace pin {

class PinProtocolApi;

class PinProtocolLease : public std::enable_shared_from_this<PinProtocolLease>
{
public:
    static std::shared_ptr<PinProtocolLease> make(std::shared_ptr<const PinProtocolApi> api,
        const PinProtocolAccess &access, std::function<void()> onExpired,
        std::shared_ptr<PinLeaseClock> clock = {});
    ~PinProtocolLease();

    bool valid() const;
    void checkNow();
    // Ends the lease without calling the expiry callback.
    void close();
    bool closed() const { return m_closed; }
    // The lease's own grant; empty once closed.
    const core::SecretBytes &grant() const { return m_grant; }
    core::UtcTime deadline() const { return m_deadline; }

private:
    PinProtocolLease(std::shared_ptr<const PinProtocolApi> api, std::function<void()> onExpired,
        std::shared_ptr<PinLeaseClock> clock);
    void schedule(core::UtcTime expiresAt);
    void cancelTimers();
    void expire();
    static QCoro::Task<void> renew(std::weak_ptr<PinProtocolLease> weak);
    static QCoro::Task<void> remoteClose(
        std::shared_ptr<const PinProtocolApi> api, core::SecretBytes grant);

    std::shared_ptr<const PinProtocolApi> m_api;
    std::function<void()> m_onExpired;
    std::shared_ptr<PinLeaseClock> m_clock;
    std::chrono::milliseconds m_started {};
    core::SecretBytes m_grant;
    core::UtcTime m_absolute;
    core::UtcTime m_deadline;
    std::chrono::milliseconds m_elapsedDeadline {};
    std::optional<PinLeaseClock::Id> m_expiryTimer;
    std::optional<PinLeaseClock::Id> m_renewalTimer;
    bool m_closed = false;
};

} // namespace pin
