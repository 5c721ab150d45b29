/*
 * Answers on the given D-Bus connection in place of the desktop's own notification service and
 * records what the code under test asks of it. Calls arrive through the exported slots and update
 * the public records, which a test reads directly. Signals go back over the same connection, so
 * the client hears of a click or a closing as it would on a desktop.
 */
#pragma once

// A desktop notification server for tests: answers the freedesktop calls, keeps what is shown,
// and lets the test click a notification.

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QStringList>
#include <QVariantMap>
#include <map>

class FakeNotificationServer : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    struct Shown
    {
        quint32 replaces;
        QString summary;
        QString body;
        QStringList actions;
        QVariantMap hints;
    };

    explicit FakeNotificationServer(QDBusConnection bus)
        : m_bus(bus)
    {
        m_bus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), this,
            QDBusConnection::ExportAllSlots);
        m_bus.registerService(QStringLiteral("org.freedesktop.Notifications"));
    }

    std::map<quint32, Shown> shown; // on screen now
    std::vector<Shown> posted; // every Notify, in order
    std::vector<quint32> closedByApp; // every CloseNotification

    // The user clicks the notification: the action, then its closing.
    void click(quint32 id)
    {
        // The action is sent whether or not the id is shown; the close after it stays silent for
        // an unknown one.
        emitSignal(QStringLiteral("ActionInvoked"), {id, QStringLiteral("default")});
        close(id, 2);
    }

public slots:
    QStringList GetCapabilities()
    {
        return {QStringLiteral("actions"), QStringLiteral("body"), QStringLiteral("sound")};
    }

    uint Notify(const QString &, uint replaces, const QString &, const QString &summary,
        const QString &body, const QStringList &actions, const QVariantMap &hints, int)
    {
        // An id is reused only while the notification it replaces is still shown. With m_last at
        // 3, replacing a shown 2 returns 2; once 2 has been closed, the same request returns 4.
        const quint32 id = replaces && shown.count(replaces) ? replaces : ++m_last;
        Shown entry {replaces, summary, body, actions, hints};
        shown[id] = entry;
        posted.push_back(entry);
        return id;
    }

    void CloseNotification(uint id)
    {
        closedByApp.push_back(id);
        close(id, 3);
    }

private:
    void close(quint32 id, quint32 reason)
    {
        // Erasing decides whether to signal: a second close of the same id finds nothing and sends
        // nothing.
        if (shown.erase(id))
            emitSignal(QStringLiteral("NotificationClosed"), {id, reason});
    }

    void emitSignal(const QString &name, const QVariantList &arguments)
    {
        QDBusMessage signal
            = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/Notifications"),
                QStringLiteral("org.freedesktop.Notifications"), name);
        signal.setArguments(arguments);
        m_bus.send(signal);
    }

    QDBusConnection m_bus;
    quint32 m_last = 0;
};
