/*
 * Runs callbacks once after a delay, using QTimer objects kept in a map by id; firing or
 * cancelling removes the entry.
 */
#include "core/events/event_timers.h"

#include <QTimer>
#include <map>

namespace core {

namespace {

class QtEventTimers final : public EventTimers
{
public:
    Id start(Purpose, std::chrono::milliseconds delay, std::function<void()> callback) override
    {
        // Ids start at 1, which leaves 0 free for callers to mean no timer.
        const Id id = ++m_last;
        auto timer = std::make_unique<QTimer>();
        timer->setSingleShot(true);
        QObject::connect(timer.get(), &QTimer::timeout, [this, id, callback = std::move(callback)] {
            // Dropped before the call: the callback may start or cancel timers.
            if (auto found = m_timers.find(id); found != m_timers.end()) {
                // Deleted later because this runs inside the timer's own signal, and the callback
                // is stored in that connection.
                found->second.release()->deleteLater();
                m_timers.erase(found);
            }
            callback();
        });
        timer->start(delay);
        m_timers.emplace(id, std::move(timer));
        return id;
    }

    void cancel(Id id) override { m_timers.erase(id); }

private:
    Id m_last = 0;
    std::map<Id, std::unique_ptr<QTimer>> m_timers;
};

} // namespace

std::shared_ptr<EventTimers> makeQtEventTimers()
{
    return std::make_shared<QtEventTimers>();
}

} // namespace core
