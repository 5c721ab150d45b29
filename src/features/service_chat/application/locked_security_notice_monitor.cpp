/*
 * Triggers the delivery of security notices from a timer and from pushes. Every trigger goes
 * through check(), which starts run() or, if one is under way, sets m_again so that the loop goes
 * round once more. dispose() stops new rounds but does not interrupt a delivery already waiting.
 */
#include "features/service_chat/application/locked_security_notice_monitor.h"

#include <QPointer>

namespace service_chat {

LockedSecurityNoticeMonitor::LockedSecurityNoticeMonitor(
    Deliver deliver, Handler handler, QObject *parent)
    : QObject(parent)
    , m_deliver(std::move(deliver))
    , m_handler(std::move(handler))
{
    m_timer.setInterval(kIntervalMs);
    connect(&m_timer, &QTimer::timeout, this, &LockedSecurityNoticeMonitor::check);
    m_timer.start();
    // Queued, so the first delivery starts from the event loop and not inside the constructor.
    QMetaObject::invokeMethod(this, &LockedSecurityNoticeMonitor::check, Qt::QueuedConnection);
}

LockedSecurityNoticeMonitor::~LockedSecurityNoticeMonitor()
{
    dispose();
}

void LockedSecurityNoticeMonitor::dispose()
{
    m_alive = false;
    m_timer.stop();
}

void LockedSecurityNoticeMonitor::onPush(const QVariantMap &data)
{
    if (!m_alive)
        return;
    // Not awaited: the check below can start before the handler has finished.
    handle(data);
    const auto type = data.value("type").toString();
    if (type == "device.connected" || type == "device.pin-locked" || type == "service.summary")
        check();
}

QCoro::Task<void> LockedSecurityNoticeMonitor::handle(QVariantMap data)
{
    const auto handler = m_handler;
    if (!handler)
        co_return;
    try {
        co_await handler(std::move(data));
    } catch (...) {
        // A push that cannot be handled changes nothing; the next check delivers.
    }
}

void LockedSecurityNoticeMonitor::check()
{
    if (!m_alive)
        return;
    if (m_running) {
        m_again = true;
        return;
    }
    run();
}

QCoro::Task<void> LockedSecurityNoticeMonitor::run()
{
    QPointer<LockedSecurityNoticeMonitor> self(this);
    m_running = true;
    do {
        m_again = false;
        // The local copy keeps the callable alive if the monitor is destroyed during the wait;
        // self then tells the loop to leave without touching members.
        const auto deliver = m_deliver;
        try {
            co_await deliver();
        } catch (...) {
            // The timer tries again.
        }
        if (!self)
            co_return;
    } while (m_alive && m_again);
    m_running = false;
}

} // namespace service_chat
