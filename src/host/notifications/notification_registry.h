#pragma once

// The notifications this program posted that are still shown: what the desktop does not tell
// us (thread, delivery time, payload) kept beside the desktop's own id.

#include <QString>
#include <QVariantList>
#include <map>
#include <optional>

namespace host {

struct DeliveredNotification
{
    QString identifier; // App's id of the notification, as text
    QString thread; // App's group of the conversation
    double time = 0; // delivery, seconds since 1970
    QString payload;
};

class NotificationRegistry
{
public:
    void add(quint32 systemId, DeliveredNotification notification);
    void remove(quint32 systemId) { m_delivered.erase(systemId); }
    std::optional<quint32> systemIdOf(const QString &identifier) const;
    const DeliveredNotification *find(quint32 systemId) const;

    // {"id", "time"} of each notification of the thread.
    QVariantList capture(const QString &thread) const;
    // The system ids of notifications that one of `items` names by identifier and exact time.
    std::vector<quint32> matching(const QVariantList &items) const;

private:
    std::map<quint32, DeliveredNotification> m_delivered;
};

} // namespace host
