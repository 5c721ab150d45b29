/*
 * Keeps a trimmed host name of 1 to 64 UTF-16 units, unless it is "unknown" in any letter case;
 * otherwise answers "Linux".
 */
#include "core/config/device_name.h"

#include <QSysInfo>

namespace core {

QString DeviceName::fromHostName(const QString &hostName)
{
    const QString trimmed = hostName.trimmed();
    if (trimmed.isEmpty() || trimmed.size() > 64 || trimmed.toLower() == QStringLiteral("unknown"))
        return QStringLiteral("Linux");
    return trimmed;
}

QCoro::Task<QString> DeviceName::load()
{
    co_return fromHostName(QSysInfo::machineHostName());
}

} // namespace core
