// Lease clocks a test moves by hand: the wall clock and the monotonic clock advance together
// unless a test sets the wall clock on its own; timers fire when the test says so.
#pragma once

#include "features/pin/application/pin_lease_clock.h"

#include <map>

namespace pin::test {

class ManualLeaseClock final : public PinLeaseClock
{
public:
    core::UtcTime now() override { return m_now; }
    std::chrono::milliseconds elapsed() override { return m_elapsed; }
    Id start(std::chrono::milliseconds delay, std::function<void()> callback) override
    {
        m_timers.emplace(++m_last, Timer {m_elapsed + delay, std::move(callback)});
        return m_last;
    }
    void cancel(Id id) override { m_timers.erase(id); }

    void advance(std::chrono::milliseconds by)
    {
        m_elapsed += by;
        m_now = core::UtcTime::fromMicroseconds(m_now.microsecondsSinceEpoch() + by.count() * 1000);
    }
    void setWall(core::UtcTime now) { m_now = now; }
    // Fires every timer whose time has come by the monotonic clock, oldest first.
    int fireDue()
    {
        int fired = 0;
        for (;;) {
            auto due = m_timers.end();
            for (auto it = m_timers.begin(); it != m_timers.end(); ++it) {
                if (it->second.at <= m_elapsed
                    && (due == m_timers.end() || it->second.at < due->second.at))
                    due = it;
            }
            if (due == m_timers.end())
                return fired;
            auto callback = std::move(due->second.callback);
            m_timers.erase(due);
            callback();
            ++fired;
        }
    }
    std::size_t pending() const { return m_timers.size(); }
    // The delay of the earliest pending timer from now, by the monotonic clock.
    std::optional<std::chrono::milliseconds> next() const
    {
        std::optional<std::chrono::milliseconds> best;
        for (const auto &[id, timer] : m_timers) {
            if (!best || timer.at - m_elapsed < *best)
                best = timer.at - m_elapsed;
        }
        return best;
    }

private:
    struct Timer
    {
        std::chrono::milliseconds at;
        std::function<void()> callback;
    };
    core::UtcTime m_now = core::UtcTime::now();
    std::chrono::milliseconds m_elapsed {1'000'000};
    std::map<Id, Timer> m_timers;
    Id m_last = 0;
};

} // namespace pin::test
