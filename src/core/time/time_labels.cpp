/*
 * Turns a UTC instant into short local labels; previewTime compares local calendar days, not
 * elapsed hours, to pick the form.
 */
#include "core/time/time_labels.h"

#include <array>

namespace core {

QDateTime localDateTime(const UtcTime &time)
{
    return QDateTime::fromMSecsSinceEpoch(time.microsecondsSinceEpoch() / 1000).toLocalTime();
}

QString clockTime(const UtcTime &time)
{
    return localDateTime(time).toString(QStringLiteral("HH:mm"));
}

QString previewTime(const UtcTime &time, const QDateTime &now)
{
    static const std::array<const char *, 7> weekdays {"пн", "вт", "ср", "чт", "пт", "сб", "вс"};
    const QDate date = localDateTime(time).date();
    const QDate today = now.toLocalTime().date();
    if (date == today)
        return clockTime(time);
    // Seven days back is excluded because it shares today's weekday: if today is the 10th, the 4th
    // gets a name, the 3rd a date.
    if (date > today.addDays(-7))
        return QString::fromUtf8(weekdays[static_cast<std::size_t>(date.dayOfWeek() - 1)]);
    if (date.year() == today.year())
        return date.toString(QStringLiteral("dd.MM"));
    return date.toString(QStringLiteral("dd.MM.yy"));
}

} // namespace core
