/*
 * Supplies real time and one-shot callbacks, holding each pending QTimer in a map by its id. A
 * timer leaves the map when it fires or is cancelled, and the destructor deletes those still
 * waiting.
 */
#include "features/pin/application/pin_lease_clock.h"

#include <QCoreApplication>
#include <QTimer>
#include <map>

namespace pin {

namespace {

class SystemLeaseClock final : public PinLeaseClock
{
public:
    ~SystemLeaseClock() override
    {
        for (auto &[id, timer] : m_timers)
            delete timer;
    }
    core::UtcTime now() override { return core::UtcTime::now(); }
    std::chrono::milliseconds elapsed() override
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now().time_since_epoch());
    }
    Id start(std::chrono::milliseconds delay, std::function<void()> callback) override
    {
        // Ids count up from 1 and are not reused, so a late cancel cannot hit a newer timer.
        const Id id = ++m_last;
        auto *timer = new QTimer;
        timer->setSingleShot(true);
        // A lease lives at most 12 hours, so every delay fits QTimer's int milliseconds.
        timer->setInterval(
            std::max<std::chrono::milliseconds>(delay, std::chrono::milliseconds(0)));
        QObject::connect(
            timer, &QTimer::timeout, timer, [this, id, callback = std::move(callback)] {
                // Forgets the timer before the callback, which may start another or drop the
                // clock.
                cancel(id);
                callback();
            });
        m_timers.emplace(id, timer);
        timer->start();
        return id;
    }
    void cancel(Id id) override
    {
        const auto found = m_timers.find(id);
        if (found == m_timers.end())
            return;
        found->second->stop();
        // cancel also runs inside the timer's own timeout signal, where deleting it directly would
        // destroy the running lambda.
        found->second->deleteLater();
        m_timers.erase(found);
    }

private:
    std::map<Id, QTimer *> m_timers;
    Id m_last = 0;
};

} // namespace

std::shared_ptr<PinLeaseClock> makeSystemLeaseClock()
{
    return std::make_shared<SystemLeaseClock>();
}

} // namespace pin
