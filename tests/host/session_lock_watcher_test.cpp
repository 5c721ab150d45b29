/*
 * Sends D-Bus signals over a message bus started just for the test and counts the lock requests
 * the watcher emits. The "watched" connection serves as both connections the watcher takes, while
 * "sender" plays the login manager, the session and the screen savers. The watcher comes first,
 * then a call that lets its match rules reach the bus, and only then the signals. Each table case
 * sends one signal and expects one request or none.
 */
#include "host/session_lock_watcher.h"
#include "settle.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QProcess>
#include <QSignalSpy>
#include <gtest/gtest.h>

namespace {

// A private message bus for one test, stopped with it.
class PrivateBus
{
public:
    PrivateBus()
    {
        // --nofork keeps the daemon as the direct child, so killing the process object stops the
        // bus itself. The address is printed to descriptor 1, the output read below.
        m_daemon.start("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
        if (!m_daemon.waitForStarted(5000))
            return;
        // Waits for a whole line, so the address is not read half written. If the daemon prints
        // nothing in time, the address stays empty and ready() returns false.
        spinUntil([this] { return m_daemon.canReadLine(); }, std::chrono::seconds(5));
        m_address = QString::fromUtf8(m_daemon.readLine().trimmed());
    }
    ~PrivateBus()
    {
        m_daemon.kill();
        m_daemon.waitForFinished(5000);
    }
    QDBusConnection connect(const QString &name)
    {
        // Qt keeps connections by name for the whole process, so each name must be used once and
        // closed with disconnectFromBus afterwards.
        return QDBusConnection::connectToBus(m_address, name);
    }
    bool ready() const { return !m_address.isEmpty(); }

private:
    QProcess m_daemon;
    QString m_address;
};

// The D-Bus signature follows from the types in the argument list: true travels as a boolean and
// QString("yes") as a string, which is what the wrong-type case relies on.
QDBusMessage signalOf(
    const char *path, const char *interface, const char *name, QVariantList arguments = {})
{
    auto message = QDBusMessage::createSignal(path, interface, name);
    message.setArguments(arguments);
    return message;
}

} // namespace

TEST(SessionLockWatcher, AsksForALockOnSleepLockSwitchAndScreenSaver)
{
    PrivateBus bus;
    ASSERT_TRUE(bus.ready());
    {
        // The inner scope destroys the watcher, the spy and both connection objects before the
        // names are disconnected at the end of the test.
        auto watched = bus.connect("watched");
        auto sender = bus.connect("sender");
        ASSERT_TRUE(watched.isConnected() && sender.isConnected());
        const QString mine = "/org/freedesktop/login1/session/_31";
        host::SessionLockWatcher watcher(watched, watched, mine);
        QSignalSpy locks(&watcher, &host::SessionLockWatcher::lockRequested);
        // The watcher's match rules travel ahead of this call on its own connection, so once it
        // returns the bus routes the signals below to it; without it the first one can be lost.
        watched.call(QDBusMessage::createMethodCall(
            "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId"));

        const char *manager = "org.freedesktop.login1.Manager";
        const char *session = "org.freedesktop.login1.Session";
        const char *properties = "org.freedesktop.DBus.Properties";
        // PropertiesChanged carries the interface name, a map of changed values and a list of
        // invalidated names. Only Active turning false on the session interface should ask for a
        // lock.
        const QVariantMap inactive {{"Active", false}};
        const QVariantMap active {{"Active", true}};
        const struct
        {
            const char *why;
            QDBusMessage message;
            int locks;
        } cases[] = {
            {"going to sleep",
                signalOf("/org/freedesktop/login1", manager, "PrepareForSleep", {true}), 1},
            {"waking up", signalOf("/org/freedesktop/login1", manager, "PrepareForSleep", {false}),
                0},
            {"session locked", signalOf("/org/freedesktop/login1/session/_31", session, "Lock"), 1},
            {"another session locked",
                signalOf("/org/freedesktop/login1/session/_32", session, "Lock"), 0},
            {"switched away",
                signalOf("/org/freedesktop/login1/session/_31", properties, "PropertiesChanged",
                    {QString(session), inactive, QStringList()}),
                1},
            {"switched back",
                signalOf("/org/freedesktop/login1/session/_31", properties, "PropertiesChanged",
                    {QString(session), active, QStringList()}),
                0},
            {"another interface's Active",
                signalOf("/org/freedesktop/login1/session/_31", properties, "PropertiesChanged",
                    {QString("org.example.Other"), inactive, QStringList()}),
                0},
            {"screen saver on",
                signalOf("/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver",
                    "ActiveChanged", {true}),
                1},
            {"screen saver off",
                signalOf("/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver",
                    "ActiveChanged", {false}),
                0},
            {"desktop screen shield on",
                signalOf(
                    "/org/gnome/ScreenSaver", "org.gnome.ScreenSaver", "ActiveChanged", {true}),
                1},
            {"wrong argument type",
                signalOf("/org/freedesktop/login1", manager, "PrepareForSleep", {QString("yes")}),
                0},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.why);
            // The spy is shared by the cases, so an old count would otherwise be added to the next
            // one.
            locks.clear();
            ASSERT_TRUE(sender.send(c.message));
            // A round trip through the bus, so that a signal not matched has had its chance.
            sender.call(QDBusMessage::createMethodCall(
                "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId"));
            // wait() returns true only for a signal emitted while it waits, so the size covers a
            // request that had already come. A case expecting none just runs the pending events
            // instead of spending the two seconds.
            if (c.locks)
                EXPECT_TRUE(locks.wait(2000) || locks.size() == c.locks);
            else
                QCoreApplication::processEvents();
            EXPECT_EQ(locks.size(), c.locks);
        }

        // Not merged: two sleeps in a row give two locks.
        locks.clear();
        // Both signals go out before the test looks at the spy, so a watcher that folded repeated
        // requests into one would stop at 1.
        for (int i = 0; i < 2; ++i)
            sender.send(signalOf("/org/freedesktop/login1", manager, "PrepareForSleep", {true}));
        EXPECT_TRUE(spinUntil([&] { return locks.size() == 2; }, std::chrono::seconds(2)));
    }
    QDBusConnection::disconnectFromBus("watched");
    QDBusConnection::disconnectFromBus("sender");
}
