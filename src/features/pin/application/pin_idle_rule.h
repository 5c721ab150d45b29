#pragma once

// The gate's idle auto-lock rule over a clock the owner gives: every input or focus activity
// moves the deadline, and a deadline that passed while timers could not fire (the machine
// slept) locks at the next activity or check. The owner runs the one timer the rule asks for.

#include "core/time/utc_time.h"

#include <cstdint>
#include <functional>
#include <optional>

namespace pin {

struct PinIdleSnapshot
{
    bool callActive = false;
    bool locking = false;
    int autoLockMinutes = 0; // 0: off
    bool protectedSession = false; // this account's session holds a key, a proof or a lease

    bool operator==(const PinIdleSnapshot &) const = default;
};

class PinIdleRule
{
public:
    using Clock = std::function<core::UtcTime()>;
    static constexpr int kMaxMinutes = 1440;

    enum class Outcome {
        Off, // no deadline; the owner's timer stays stopped
        Armed, // a new deadline; the owner starts its timer for timerMilliseconds()
        Lock, // the deadline had passed: the owner locks now
        Kept, // nothing changed: the owner's timer and the deadline stay as they are
    };

    explicit PinIdleRule(Clock now);

    // A changed snapshot clears the deadline and counts as activity; the same one again changes
    // nothing, so that a resync without input never extends the idle period.
    Outcome setSnapshot(const PinIdleSnapshot &snapshot, bool lockRunning);
    Outcome recordActivity(bool lockRunning);
    // True when the deadline passed; the deadline is then gone and the owner locks.
    bool checkDeadline();
    // The owner's timer fired.
    void timerFired() { m_deadline.reset(); }

    const std::optional<core::UtcTime> &deadline() const { return m_deadline; }
    std::int64_t timerMilliseconds() const;

private:
    Clock m_now;
    std::optional<PinIdleSnapshot> m_snapshot;
    std::optional<core::UtcTime> m_deadline;
};

} // namespace pin
