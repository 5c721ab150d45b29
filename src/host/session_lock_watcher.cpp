/*
 * Subscribes to desktop signals on two buses and turns the relevant ones into lockRequested(). All
 * the setup happens in the constructor, where the login session's path is settled first because
 * two subscriptions need it. Without a path, sleep and screen saver signals are still followed,
 * and a bus that is not connected is skipped. The slots keep no state between events.
 */
#include "host/session_lock_watcher.h"

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QLoggingCategory>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcSession, "host.session")

namespace host {

namespace {

const QString kLogin = QStringLiteral("org.freedesktop.login1");
const QString kLoginPath = QStringLiteral("/org/freedesktop/login1");
const QString kLoginManager = QStringLiteral("org.freedesktop.login1.Manager");
const QString kLoginSession = QStringLiteral("org.freedesktop.login1.Session");

// Asks logind for the session by its id if the environment has one, otherwise by this process's
// pid. The result is empty when logind gives no valid answer.
QString askSessionPath(QDBusConnection &system)
{
    const QByteArray id = qgetenv("XDG_SESSION_ID");
    QDBusMessage call = QDBusMessage::createMethodCall(
        kLogin, kLoginPath, kLoginManager, id.isEmpty() ? "GetSessionByPID" : "GetSession");
    // GetSessionByPID takes an unsigned 32-bit number and GetSession a string, so the argument's
    // type has to change with the method.
    if (id.isEmpty())
        call << quint32(::getpid());
    else
        call << QString::fromLocal8Bit(id);
    // Blocks the constructor for up to one second, because the path is needed before the session's
    // signals can be subscribed to.
    const QDBusReply<QDBusObjectPath> reply = system.call(call, QDBus::Block, 1000);
    if (!reply.isValid()) {
        qCInfo(lcSession) << "no login session to watch:" << reply.error().name();
        return {};
    }
    return reply.value().path();
}

} // namespace

SessionLockWatcher::SessionLockWatcher(QDBusConnection system, QDBusConnection session,
    std::optional<QString> sessionPath, QObject *parent)
    : QObject(parent)
    , m_system(std::move(system))
    , m_session(std::move(session))
{
    // Any sender: a signal can only make App lock itself, which any local program may ask.
    if (m_system.isConnected()) {
        // A path passed by the caller, even an empty one, prevents the query; an empty one also
        // leaves out the two session subscriptions.
        m_sessionPath = sessionPath ? *sessionPath : askSessionPath(m_system);
        m_system.connect(QString(), kLoginPath, kLoginManager, QStringLiteral("PrepareForSleep"),
            this, SLOT(onPrepareForSleep(bool)));
        if (!m_sessionPath.isEmpty()) {
            m_system.connect(QString(), m_sessionPath, kLoginSession, QStringLiteral("Lock"), this,
                SLOT(onSessionLock()));
            m_system.connect(QString(), m_sessionPath,
                QStringLiteral("org.freedesktop.DBus.Properties"),
                QStringLiteral("PropertiesChanged"), this,
                SLOT(onSessionProperties(QString, QVariantMap, QStringList)));
        }
    }
    if (m_session.isConnected()) {
        // Desktops differ in the path and interface they use, so all three are subscribed to. One
        // that nobody serves stays silent, and a desktop that signals on two of them causes two
        // requests.
        const std::pair<QString, QString> savers[] = {
            {QStringLiteral("/org/freedesktop/ScreenSaver"),
                QStringLiteral("org.freedesktop.ScreenSaver")},
            {QStringLiteral("/ScreenSaver"), QStringLiteral("org.freedesktop.ScreenSaver")},
            {QStringLiteral("/org/gnome/ScreenSaver"), QStringLiteral("org.gnome.ScreenSaver")},
        };
        for (const auto &[path, interface] : savers)
            m_session.connect(QString(), path, interface, QStringLiteral("ActiveChanged"), this,
                SLOT(onScreenSaverActive(bool)));
    }
}

void SessionLockWatcher::onPrepareForSleep(bool starting)
{
    // logind sends this signal twice: true before sleeping and false after waking. Only the first
    // asks for a lock.
    if (starting)
        emit lockRequested();
}

void SessionLockWatcher::onSessionLock()
{
    emit lockRequested();
}

void SessionLockWatcher::onSessionProperties(
    const QString &interface, const QVariantMap &changed, const QStringList &)
{
    // "Active" turning false: the user switched to another session.
    const auto active = changed.find(QStringLiteral("Active"));
    // PropertiesChanged covers every interface of the object, hence the name check, and lists only
    // what changed, so "Active" may be absent. {Active: false} asks for a lock; {Active: true} or
    // a change of another property does not.
    if (interface == kLoginSession && active != changed.end() && !active->toBool())
        emit lockRequested();
}

void SessionLockWatcher::onScreenSaverActive(bool active)
{
    if (active)
        emit lockRequested();
}

} // namespace host
