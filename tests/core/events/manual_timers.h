#pragma once

// Event-connection timers that fire only when a test says so: retries and pings are checked by
// the delay they were given, not by waiting for them.

#include "core/events/event_timers.h"

#include <map>
#include <optional>
#include <vector>

class ManualTimers final : public core::EventTimers
{
public:
    struct Started
    {
        Purpose purpose;
        std::chrono::milliseconds delay;
    };

    Id start(
        Purpose purpose, std::chrono::milliseconds delay, std::function<void()> callback) override
    {
        m_pending.emplace(++m_last, Entry {purpose, delay, std::move(callback)});
        m_started.push_back({purpose, delay});
        return m_last;
    }
    void cancel(Id id) override { m_pending.erase(id); }

    std::optional<std::chrono::milliseconds> pending(Purpose purpose) const
    {
        for (const auto &[id, entry] : m_pending) {
            if (entry.purpose == purpose)
                return entry.delay;
        }
        return std::nullopt;
    }
    // Fires the oldest pending timer of that purpose; false when there is none.
    bool fire(Purpose purpose)
    {
        for (auto it = m_pending.begin(); it != m_pending.end(); ++it) {
            if (it->second.purpose != purpose)
                continue;
            auto callback = std::move(it->second.callback);
            m_pending.erase(it);
            callback();
            return true;
        }
        return false;
    }
    std::vector<std::chrono::milliseconds> delaysOf(Purpose purpose) const
    {
        std::vector<std::chrono::milliseconds> delays;
        for (const auto &s : m_started) {
            if (s.purpose == purpose)
                delays.push_back(s.delay);
        }
        return delays;
    }

private:
    struct Entry
    {
        Purpose purpose;
        std::chrono::milliseconds delay;
        std::function<void()> callback;
    };
    Id m_last = 0;
    std::map<Id, Entry> m_pending;
    std::vector<Started> m_started;
};
