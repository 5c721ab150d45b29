#pragma once

// Delivers security notices while the account is locked by its PIN: on a 15-second timer, once
// right after it starts, and on security pushes. At most one delivery runs at a time, and any
// number of triggers during it cause at most one more.

#include <QObject>
#include <QTimer>
#include <QVariantMap>
#include <functional>
#include <qcoro/qcorotask.h>

namespace service_chat {

class LockedSecurityNoticeMonitor : public QObject
{
    Q_OBJECT
public:
    static constexpr int kIntervalMs = 15000;

    using Deliver = std::function<QCoro::Task<void>()>;
    using Handler = std::function<QCoro::Task<void>(QVariantMap)>;

    LockedSecurityNoticeMonitor(Deliver deliver, Handler handler, QObject *parent = nullptr);
    ~LockedSecurityNoticeMonitor() override;

    // Feeds one push data map (AppNotifications::pushMessage; nothing emits it on this platform).
    void onPush(const QVariantMap &data);
    void check();
    void dispose();
    bool isRunning() const { return m_running; }

private:
    QCoro::Task<void> run();
    QCoro::Task<void> handle(QVariantMap data);

    Deliver m_deliver;
    Handler m_handler;
    QTimer m_timer;
    bool m_alive = true;
    bool m_running = false;
    bool m_again = false;
};

} // namespace service_chat
