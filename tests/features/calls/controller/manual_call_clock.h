#pragma once

// A call clock that moves only when a test says so: advancing it fires every timer that falls
// due, in order, so 50 seconds of ringing pass at once.

#include "features/calls/controller/call_clock.h"

#include <map>
#include <utility>

class ManualCallClock final : public calls::CallClock
{
public:
    QDateTime now() override { return m_now; }
    Id start(std::chrono::milliseconds delay, std::function<void()> callback) override
    {
        m_pending.emplace(++m_last, Entry {m_now.addMSecs(delay.count()), std::move(callback)});
        return m_last;
    }
    void cancel(Id id) override { m_pending.erase(id); }

    // Fires what falls due within `by`, earliest first (timers started meanwhile included).
    void advance(std::chrono::milliseconds by)
    {
        const auto until = m_now.addMSecs(by.count());
        for (int guard = 0; guard < 10000; ++guard) {
            auto next = m_pending.end();
            for (auto it = m_pending.begin(); it != m_pending.end(); ++it) {
                if (it->second.due <= until
                    && (next == m_pending.end() || it->second.due < next->second.due))
                    next = it;
            }
            if (next == m_pending.end())
                break;
            m_now = std::max(m_now, next->second.due);
            auto callback = std::move(next->second.callback);
            m_pending.erase(next);
            callback();
        }
        m_now = until;
    }
    std::size_t pendingCount() const { return m_pending.size(); }

private:
    struct Entry
    {
        QDateTime due;
        std::function<void()> callback;
    };
    QDateTime m_now = QDateTime::fromMSecsSinceEpoch(1'800'000'000'000, Qt::UTC);
    Id m_last = 0;
    std::map<Id, Entry> m_pending;
};
