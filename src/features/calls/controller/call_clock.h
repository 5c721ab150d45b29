#pragma once

// The controller's clock and timers: the ring, keep-alive, reconnection, ended-screen and
// notification-answer timers, and the wall clock they are measured against. Tests put in their
// own to step through 50 seconds of ringing without waiting for it.

#include <QDateTime>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace calls {

class CallClock
{
public:
    using Id = std::uint64_t;
    virtual ~CallClock() = default;
    virtual QDateTime now() = 0;
    // Runs `callback` once after `delay` on the main loop, unless cancelled first. Id 0 is never
    // handed out.
    virtual Id start(std::chrono::milliseconds delay, std::function<void()> callback) = 0;
    // Unknown or fired ids are ignored.
    virtual void cancel(Id id) = 0;
};

// The system clock and single-shot Qt timers.
std::shared_ptr<CallClock> makeSystemCallClock();

} // namespace calls
