#pragma once

// The clocks and timers of a PIN lease. Tests put in their own to move the wall clock, the
// monotonic clock and the timers by hand instead of waiting minutes.

#include "core/time/utc_time.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace pin {

class PinLeaseClock
{
public:
    using Id = std::uint64_t;
    virtual ~PinLeaseClock() = default;
    virtual core::UtcTime now() = 0;
    // A monotonic reading; only differences count.
    virtual std::chrono::milliseconds elapsed() = 0;
    // Runs `callback` once after `delay` on the main loop, unless cancelled first.
    virtual Id start(std::chrono::milliseconds delay, std::function<void()> callback) = 0;
    // Unknown or fired ids are ignored.
    virtual void cancel(Id id) = 0;
};

// The wall clock, a steady clock and single-shot Qt timers.
std::shared_ptr<PinLeaseClock> makeSystemLeaseClock();

} // namespace pin
