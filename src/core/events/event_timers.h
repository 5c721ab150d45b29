#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace core {

// The timers of the event connection. Tests put in their own to fire retries and pings by hand
// instead of waiting for them.
class EventTimers
{
public:
    enum class Purpose { Retry, Ping, PongDeadline, Connect, Upgrade };
    using Id = std::uint64_t;

    virtual ~EventTimers() = default;
    // Runs `callback` once after `delay` on the main loop, unless cancelled first.
    virtual Id start(
        Purpose purpose, std::chrono::milliseconds delay, std::function<void()> callback)
        = 0;
    // Unknown or already fired ids are ignored.
    virtual void cancel(Id id) = 0;
};

// Single-shot Qt timers.
std::shared_ptr<EventTimers> makeQtEventTimers();

} // namespace core
