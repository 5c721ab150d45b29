#pragma once

// The desktop events after which App locks itself: the system is about to sleep (logind), the
// session was locked or switched away from (logind), and the screen saver came on.

#include <QDBusConnection>
#include <QObject>
#include <QVariantMap>
#include <optional>

namespace host {

class SessionLockWatcher : public QObject
{
    Q_OBJECT

public:
    // `system` carries logind, `session` the screen saver. `sessionPath` is this login
    // session's logind object; when absent it is asked of logind.
    SessionLockWatcher(QDBusConnection system, QDBusConnection session,
        std::optional<QString> sessionPath = std::nullopt, QObject *parent = nullptr);

    const QString &sessionPath() const { return m_sessionPath; }

signals:
    // Once per event: several in a row are not merged.
    void lockRequested();

private slots:
    void onPrepareForSleep(bool starting);
    void onSessionLock();
    void onSessionProperties(
        const QString &interface, const QVariantMap &changed, const QStringList &invalidated);
    void onScreenSaverActive(bool active);

private:
    QDBusConnection m_system;
    QDBusConnection m_session;
    QString m_sessionPath;
};

} // namespace host
