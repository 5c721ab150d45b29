#pragma once

#include <QString>
#include <qcoro/qcorotask.h>

namespace core {

// The name this computer gives itself, sent at registration and device linking.
class DeviceName
{
public:
    DeviceName() = delete;
    static QCoro::Task<QString> load();
    // The rule, apart from where the host name comes from.
    static QString fromHostName(const QString &hostName);
};

} // namespace core
