/*
 * Maps the server's notification ids to what this program knows about each one. Lookup by server
 * id is direct; searches by identifier, thread or time scan the whole map. add() keeps at most one
 * entry per identifier, so systemIdOf() can stop at the first match.
 */
#include "host/notifications/notification_registry.h"

#include <QVariantMap>

namespace host {

void NotificationRegistry::add(quint32 systemId, DeliveredNotification notification)
{
    // One entry per identifier: a replacement is a new delivery.
    if (const auto previous = systemIdOf(notification.identifier))
        m_delivered.erase(*previous);
    // The old entry must be erased before this line: afterwards systemIdOf() could find the new
    // entry instead. If the server gives the same id again, the details are simply overwritten.
    m_delivered[systemId] = std::move(notification);
}

std::optional<quint32> NotificationRegistry::systemIdOf(const QString &identifier) const
{
    for (const auto &[id, delivered] : m_delivered) {
        if (delivered.identifier == identifier)
            return id;
    }
    return std::nullopt;
}

// The pointer leads into the map. It stays valid while other entries come and go, but not once its
// own entry is removed.
const DeliveredNotification *NotificationRegistry::find(quint32 systemId) const
{
    const auto found = m_delivered.find(systemId);
    return found == m_delivered.end() ? nullptr : &found->second;
}

QVariantList NotificationRegistry::capture(const QString &thread) const
{
    QVariantList items;
    for (const auto &[id, delivered] : m_delivered) {
        if (delivered.thread == thread)
            items.append(QVariantMap {{"id", delivered.identifier}, {"time", delivered.time}});
    }
    return items;
}

std::vector<quint32> NotificationRegistry::matching(const QVariantList &items) const
{
    std::vector<quint32> ids;
    for (const auto &[id, delivered] : m_delivered) {
        for (const QVariant &item : items) {
            const QVariantMap map = item.toMap();
            const QVariant itemId = map.value("id");
            const QVariant itemTime = map.value("time");
            const bool numeric = itemTime.typeId() == QMetaType::Double
                || itemTime.typeId() == QMetaType::LongLong || itemTime.typeId() == QMetaType::Int;
            // The time tells deliveries with the same identifier apart: an item with time 100.5
            // does not match a replacement delivered at 101.25. Integer types are accepted as
            // well, so 100 matches 100.0.
            if (item.typeId() == QMetaType::QVariantMap && itemId.typeId() == QMetaType::QString
                && numeric && itemId.toString() == delivered.identifier
                && itemTime.toDouble() == delivered.time) {
                ids.push_back(id);
                // Several items may name the same notification; stopping here lists its id once.
                break;
            }
        }
    }
    return ids;
}

} // namespace host
