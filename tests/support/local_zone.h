#pragma once

// Puts the process in a fixed local time zone for one test and restores the previous one.

#include <QByteArray>
#include <ctime>

namespace testing_support {

class LocalZone
{
public:
    // A POSIX zone, e.g. "UTC-3" for three hours ahead of UTC.
    explicit LocalZone(const char *zone)
        : m_previous(qgetenv("TZ"))
        , m_had(qEnvironmentVariableIsSet("TZ"))
    {
        qputenv("TZ", zone);
        tzset();
    }
    ~LocalZone()
    {
        if (m_had)
            qputenv("TZ", m_previous);
        else
            qunsetenv("TZ");
        tzset();
    }
    LocalZone(const LocalZone &) = delete;
    LocalZone &operator=(const LocalZone &) = delete;

private:
    QByteArray m_previous;
    bool m_had;
};

} // namespace testing_support
