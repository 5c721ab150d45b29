/*
 * Keeps at most one deadline and decides on each activity whether to drop it, report it as passed
 * or move it forward. It reads time only through m_now and starts no timer itself.
 */
#include "features/pin/application/pin_idle_rule.h"

#include <algorithm>
#include <utility>

namespace pin {

namespace {

// Limits the setting to 0 to 1440: -5 becomes 0, which is off, and 5000 becomes 1440.
int minutesOf(const PinIdleSnapshot &snapshot)
{
    return std::clamp(snapshot.autoLockMinutes, 0, PinIdleRule::kMaxMinutes);
}

} // namespace

PinIdleRule::PinIdleRule(Clock now)
    : m_now(now ? std::move(now) : Clock(&core::UtcTime::now))
{ }

PinIdleRule::Outcome PinIdleRule::setSnapshot(const PinIdleSnapshot &snapshot, bool lockRunning)
{
    if (m_snapshot == snapshot)
        return Outcome::Kept;
    m_snapshot = snapshot;
    m_deadline.reset();
    return recordActivity(lockRunning);
}

PinIdleRule::Outcome PinIdleRule::recordActivity(bool lockRunning)
{
    if (!m_snapshot || minutesOf(*m_snapshot) == 0 || !m_snapshot->protectedSession
        || m_snapshot->callActive || m_snapshot->locking || lockRunning) {
        m_deadline.reset();
        return Outcome::Off;
    }
    // Must come before the new deadline is set, or the first input after a sleep would extend a
    // session that should lock.
    if (checkDeadline())
        return Outcome::Lock;
    // Five minutes add 300'000'000 microseconds. The product is 64-bit because 1440 minutes would
    // overflow an int.
    m_deadline = core::UtcTime::fromMicroseconds(
        m_now().microsecondsSinceEpoch() + std::int64_t(minutesOf(*m_snapshot)) * 60'000'000);
    return Outcome::Armed;
}

bool PinIdleRule::checkDeadline()
{
    if (!m_deadline || m_now() < *m_deadline)
        return false;
    m_deadline.reset();
    return true;
}

std::int64_t PinIdleRule::timerMilliseconds() const
{
    return m_snapshot ? std::int64_t(minutesOf(*m_snapshot)) * 60'000 : 0;
}

} // namespace pin
