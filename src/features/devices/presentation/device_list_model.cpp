/*
 * Serves a list of devices to a Qt view, turning each stored item into display values when a role
 * is asked for. setDevices is the only way in and swaps the list inside a model reset. The texts
 * come from static helpers that depend on their arguments alone, apart from the local time zone
 * used for dates.
 */
#include "device_list_model.h"

#include "core/time/time_labels.h"

namespace devices {

int DeviceListModel::rowCount(const QModelIndex &parent) const
{
    // A flat list: a row has no children, so any valid parent gets zero.
    return parent.isValid() ? 0 : static_cast<int>(m_devices.size());
}

QVariant DeviceListModel::data(const QModelIndex &index, int role) const
{
    // Guards the unchecked subscript below: a row past the end, or an index with a parent, yields
    // an empty value.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const api::DeviceItem &device = m_devices[static_cast<std::size_t>(index.row())];
    switch (role) {
    case DeviceIdRole:
        return QString::fromStdString(device.id);
    case NameRole:
        return QString::fromStdString(device.name);
    case KindRole:
        return kindOf(device.platform);
    case SubtitleRole:
        return subtitleOf(device);
    case CurrentRole:
        return device.current;
    default:
        return {};
    }
}

QHash<int, QByteArray> DeviceListModel::roleNames() const
{
    return {{DeviceIdRole, "deviceId"}, {NameRole, "name"}, {KindRole, "kind"},
        {SubtitleRole, "subtitle"}, {CurrentRole, "current"}};
}

void DeviceListModel::setDevices(std::vector<api::DeviceItem> devices)
{
    // A reload replaces the whole list: the server may have reordered, renamed or dropped any row.
    beginResetModel();
    // The swap must stay between the two reset calls, so that views drop their old indexes before
    // the rows change.
    m_devices = std::move(devices);
    endResetModel();
}

QString DeviceListModel::kindOf(const std::string &platform)
{
    // This desktop's own word counts as a computer too.
    if (platform == "windows" || platform == "macos" || platform == "linux")
        return QStringLiteral("computer");
    if (platform == "android" || platform == "ios")
        return QStringLiteral("phone");
    // A platform outside both groups still gets a kind, so a new word from the server does not
    // leave the row without one.
    return QStringLiteral("devices");
}

QString DeviceListModel::dateText(const core::UtcTime &time)
{
    const QDateTime local = core::localDateTime(time);
    const QDate date = local.date();
    const QTime clock = local.time();
    // Pads to two digits: 5 becomes "05", 12 stays "12".
    const auto two
        = [](int value) { return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0')); };
    return QStringLiteral("%1.%2.%3 %4:%5")
        .arg(two(date.day()), two(date.month()), QString::number(date.year()), two(clock.hour()),
            two(clock.minute()));
}

QString DeviceListModel::subtitleOf(const api::DeviceItem &device)
{
    // Two lines, or three while a PIN lock time is present, the first like "android · 1.2 ·
    // Подключено 05.03.2025 09:07". The current device shows "Это устройство" in place of its
    // connection date.
    QString text = QString::fromStdString(device.platform) + QStringLiteral(" · ")
        + (device.appVersion ? QString::fromStdString(*device.appVersion)
                             : QStringLiteral("Версия неизвестна"))
        + QStringLiteral(" · ")
        + (device.current ? QStringLiteral("Это устройство")
                          : QStringLiteral("Подключено ") + dateText(device.createdAt));
    text += QStringLiteral("\nПоследняя активность: ") + dateText(device.lastSeenAt);
    if (device.pinLockedUntil)
        text += QStringLiteral("\nPIN заблокирован после ошибок до ")
            + dateText(*device.pinLockedUntil);
    return text;
}

} // namespace devices
