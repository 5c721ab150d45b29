/*
 * Holds a server grant for a session, renews it ahead of its deadline and ends it once. make()
 * copies the grant and calls schedule(), which sets the deadlines and both timers; a successful
 * renew() calls schedule() again with the new expiry. Expiry and failed renewals other than
 * offline ones pass through close(), which also tells the server, before the callback runs. Timers
 * and pending renewals hold only weak references, so the owner alone decides how long the lease
 * lives.
 */
#include "features/pin/application/pin_protocol_lease.h"

#include "core/session/pin_protocol_failure.h"
#include "features/pin/data/pin_protocol_api.h"

#include <algorithm>

namespace pin {

namespace {

constexpr std::int64_t kMaxSeconds = 43200;
constexpr std::chrono::milliseconds kRenewAhead {60'000};

std::chrono::milliseconds between(core::UtcTime from, core::UtcTime to)
{
    return std::chrono::milliseconds(
        (to.microsecondsSinceEpoch() - from.microsecondsSinceEpoch()) / 1000);
}

} // namespace

PinProtocolLease::PinProtocolLease(std::shared_ptr<const PinProtocolApi> api,
    std::function<void()> onExpired, std::shared_ptr<PinLeaseClock> clock)
    : m_api(std::move(api))
    , m_onExpired(std::move(onExpired))
    , m_clock(clock ? std::move(clock) : makeSystemLeaseClock())
{ }

std::shared_ptr<PinProtocolLease> PinProtocolLease::make(std::shared_ptr<const PinProtocolApi> api,
    const PinProtocolAccess &access, std::function<void()> onExpired,
    std::shared_ptr<PinLeaseClock> clock)
{
    // schedule() uses weak_from_this(), which needs an owning shared_ptr, so it runs here and not
    // in the constructor.
    std::shared_ptr<PinProtocolLease> lease(
        new PinProtocolLease(std::move(api), std::move(onExpired), std::move(clock)));
    lease->m_grant = access.grant.copy();
    lease->m_started = lease->m_clock->elapsed();
    // The cap is fixed once, 43200 s (12 hours) after creation, and renewals cannot move it.
    lease->m_absolute = addSeconds(lease->m_clock->now(), kMaxSeconds);
    lease->schedule(access.expiresAt);
    return lease;
}

// Dropping the lease only stops its timers; the server is told only through close().
PinProtocolLease::~PinProtocolLease()
{
    cancelTimers();
}

bool PinProtocolLease::valid() const
{
    return !m_closed && m_clock->now() < m_deadline && m_clock->elapsed() < m_elapsedDeadline;
}

void PinProtocolLease::checkNow()
{
    if (!valid())
        expire();
}

void PinProtocolLease::cancelTimers()
{
    if (m_expiryTimer)
        m_clock->cancel(*m_expiryTimer);
    if (m_renewalTimer)
        m_clock->cancel(*m_renewalTimer);
    m_expiryTimer.reset();
    m_renewalTimer.reset();
}

void PinProtocolLease::schedule(core::UtcTime expiresAt)
{
    cancelTimers();
    // With 300 s remaining, renewal starts after 240 s and expiry after 300 s. With 60 s or less,
    // no renewal is planned and the lease runs out. A deadline already past gives a zero delay, so
    // expiry still comes through the timer.
    m_deadline = expiresAt < m_absolute ? expiresAt : m_absolute;
    const auto remaining = between(m_clock->now(), m_deadline);
    m_elapsedDeadline = m_clock->elapsed() + remaining;
    const std::weak_ptr<PinProtocolLease> weak = weak_from_this();
    m_expiryTimer = m_clock->start(std::max(remaining, std::chrono::milliseconds(0)), [weak] {
        if (const auto lease = weak.lock()) {
            // The timer has fired, so its handle is dropped before expire() reaches
            // cancelTimers().
            lease->m_expiryTimer.reset();
            lease->expire();
        }
    });
    if (remaining > kRenewAhead) {
        m_renewalTimer = m_clock->start(remaining - kRenewAhead, [weak] {
            if (const auto lease = weak.lock()) {
                lease->m_renewalTimer.reset();
                renew(weak);
            }
        });
    }
}

void PinProtocolLease::expire()
{
    if (m_closed)
        return;
    close();
    if (m_onExpired)
        m_onExpired();
}

void PinProtocolLease::close()
{
    if (m_closed)
        return;
    m_closed = true;
    cancelTimers();
    // The request gets its own copy of the grant and the api, so it can finish after the lease has
    // wiped its grant or is gone.
    auto copy = m_grant.copy();
    m_grant.clear();
    remoteClose(m_api, std::move(copy));
}

QCoro::Task<void> PinProtocolLease::remoteClose(
    std::shared_ptr<const PinProtocolApi> api, core::SecretBytes grant)
{
    try {
        co_await api->close(std::move(grant));
    } catch (...) {
        // The server ends the session by itself at the grant's expiry.
    }
}

QCoro::Task<void> PinProtocolLease::renew(std::weak_ptr<PinProtocolLease> weak)
{
    auto lease = weak.lock();
    if (!lease)
        co_return;
    lease->checkNow();
    if (lease->m_closed)
        co_return;
    const auto api = lease->m_api;
    auto copy = lease->m_grant.copy();
    lease.reset(); // a renewal in flight does not keep a dropped session's lease alive
    std::optional<PinProtocolAccess> renewed;
    std::optional<std::string> failureCode;
    try {
        renewed.emplace(co_await api->renew(std::move(copy)));
    } catch (const core::session::PinProtocolFailure &failure) {
        failureCode = failure.code();
    } catch (...) {
        // Any other exception counts as a failure other than "offline" and ends the lease below.
        failureCode = "";
    }
    lease = weak.lock();
    if (renewed) {
        // The session ended while the request was in flight, so the renewed grant is closed on the
        // server instead of being used.
        if (!lease || lease->m_closed) {
            co_await remoteClose(api, renewed->grant.copy());
            renewed->dispose();
            co_return;
        }
        // A renewal that arrives after the old deadline must not revive the lease.
        lease->checkNow();
        if (lease->m_closed) {
            co_await remoteClose(api, renewed->grant.copy());
        } else {
            lease->schedule(renewed->expiresAt);
        }
        renewed->dispose();
        co_return;
    }
    if (!lease || lease->m_closed)
        co_return;
    // Offline: the session runs on to its current deadline, with no renewal planned.
    if (*failureCode != "offline")
        lease->expire();
}

} // namespace pin
