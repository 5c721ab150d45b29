#pragma once

// A private D-Bus session for one test: dbus-daemon started on a socket of its own, connected to
// by name, stopped when the object goes. Nothing touches the user's own session bus.

#include <QDBusConnection>
#include <QProcess>
#include <QStandardPaths>
#include <stdexcept>

class PrivateSessionBus
{
public:
    PrivateSessionBus()
    {
        const QString daemon = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
        if (daemon.isEmpty())
            throw std::runtime_error("dbus-daemon is not installed");
        m_daemon.setProgram(daemon);
        m_daemon.setArguments({QStringLiteral("--session"), QStringLiteral("--nofork"),
            QStringLiteral("--nopidfile"), QStringLiteral("--print-address=1")});
        m_daemon.start();
        if (!m_daemon.waitForStarted(5000))
            throw std::runtime_error("dbus-daemon did not start");
        while (!m_daemon.canReadLine()) {
            if (!m_daemon.waitForReadyRead(5000))
                throw std::runtime_error("dbus-daemon gave no address");
        }
        m_address = QString::fromUtf8(m_daemon.readLine()).trimmed();
    }
    ~PrivateSessionBus()
    {
        for (const QString &name : m_names)
            QDBusConnection::disconnectFromBus(name);
        m_daemon.terminate();
        if (!m_daemon.waitForFinished(3000)) {
            m_daemon.kill();
            m_daemon.waitForFinished(3000);
        }
    }
    PrivateSessionBus(const PrivateSessionBus &) = delete;
    PrivateSessionBus &operator=(const PrivateSessionBus &) = delete;

    // A fresh connection to this bus under its own name.
    QDBusConnection connect(const QString &name)
    {
        m_names << name;
        QDBusConnection connection = QDBusConnection::connectToBus(m_address, name);
        if (!connection.isConnected())
            throw std::runtime_error("cannot connect to the private bus");
        return connection;
    }

private:
    QProcess m_daemon;
    QString m_address;
    QStringList m_names;
};
