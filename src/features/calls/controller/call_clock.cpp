/*
 * Hands out one-shot timers keyed by a running id and reads the current time in UTC. start() puts
 * a heap-allocated QTimer into m_timers, and firing or cancel() takes it out again, so the map
 * holds just the pending timers, which the destructor deletes. The timers need a running Qt event
 * loop to fire.
 */
#include "features/calls/controller/call_clock.h"

#include <QTimer>
#include <map>

namespace calls {
namespace {

class SystemCallClock final : public CallClock
{
public:
    ~SystemCallClock() override
    {
        for (auto &[id, timer] : m_timers)
            delete timer;
    }
    QDateTime now() override { return QDateTime::currentDateTimeUtc(); }
    Id start(std::chrono::milliseconds delay, std::function<void()> callback) override
    {
        const auto id = ++m_last;
        auto *timer = new QTimer;
        timer->setSingleShot(true);
        QObject::connect(
            timer, &QTimer::timeout, timer, [this, id, callback = std::move(callback)] {
                const auto it = m_timers.find(id);
                if (it == m_timers.end())
                    return;
                // The timer is in the middle of its own signal here, so its deletion is deferred.
                // The entry goes before the callback runs, so cancelling this id from inside the
                // callback finds nothing.
                it->second->deleteLater();
                m_timers.erase(it);
                callback();
            });
        m_timers.emplace(id, timer);
        timer->start(delay);
        return id;
    }
    void cancel(Id id) override
    {
        const auto it = m_timers.find(id);
        if (it == m_timers.end())
            return;
        it->second->stop();
        it->second->deleteLater();
        m_timers.erase(it);
    }

private:
    Id m_last = 0;
    std::map<Id, QTimer *> m_timers;
};

} // namespace

std::shared_ptr<CallClock> makeSystemCallClock()
{
    return std::make_shared<SystemCallClock>();
}

} // namespace calls
