/*
 * Converts between ISO-8601 text, calendar fields and a count of microseconds since 1970, using
 * integer arithmetic for the calendar. Parsing runs from Scanner through validCivil and
 * microsFromCivil, then applies the zone and checks the range; writing goes back through civil()
 * and civilFromDays. The private helpers report failure by false or an empty optional, and the
 * public functions turn that into exceptions. The conversions trust their input, so validCivil has
 * to run before microsFromCivil.
 */
#include "core/time/utc_time.h"

#include <QDateTime>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>

namespace core {
namespace {

constexpr std::int64_t kMicrosPerSecond = 1'000'000;
constexpr std::int64_t kMicrosPerDay = 86'400 * kMicrosPerSecond;
// 100,000,000 days make 8.64e18 microseconds, below the 64-bit limit of about 9.22e18, so adding a
// day or a zone offset still fits.
constexpr std::int64_t kMaxMicros = UtcTime::kMaxDaysFromEpoch * kMicrosPerDay;

bool isLeapYear(std::int64_t year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int daysInMonth(std::int64_t year, int month)
{
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && isLeapYear(year) ? 29 : kDays[month - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's days_from_civil).
std::int64_t daysFromCivil(std::int64_t year, int month, int day)
{
    // Years are counted from March, which puts the leap day last: 1970-01-01 becomes month 10 of
    // 1969, giving era 4, year 369 and day 306, and so day 0 at the end.
    year -= month <= 2 ? 1 : 0;
    // Rounds down for negative years too: -1 gives era -1 and year 399 of it, where plain division
    // would give era 0.
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const std::int64_t yearOfEra = year - era * 400;
    // The fraction yields the days before a month counted from March: 0 for March, 31 for April,
    // 61 for May.
    const std::int64_t dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

// The inverse of daysFromCivil; it fills only the date fields of `out`.
void civilFromDays(std::int64_t days, CivilTime &out)
{
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const std::int64_t dayOfEra = days - era * 146097;
    // Removes the leap days before dividing by 365. The last day of an era, 146096, becomes 146096
    // - 100 + 4 - 1 = 145999, hence year 399; without the last term it would be 400.
    const std::int64_t yearOfEra
        = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // Inverts the month formula: day 306 gives 1532 / 153 = 10, which is January.
    const std::int64_t monthIndex = (5 * dayOfYear + 2) / 153;
    out.day = static_cast<int>(dayOfYear - (153 * monthIndex + 2) / 5 + 1);
    out.month = static_cast<int>(monthIndex < 10 ? monthIndex + 3 : monthIndex - 9);
    out.year = static_cast<int>(yearOfEra + era * 400 + (out.month <= 2 ? 1 : 0));
}

bool validCivil(const CivilTime &c)
{
    // The month is tested before daysInMonth uses it as a table index; the order of these
    // conditions matters.
    return c.month >= 1 && c.month <= 12 && c.day >= 1 && c.day <= daysInMonth(c.year, c.month)
        && c.hour >= 0 && c.hour <= 23 && c.minute >= 0 && c.minute <= 59 && c.second >= 0
        && c.second <= 59 && c.microsecond >= 0 && c.microsecond < kMicrosPerSecond;
}

// Microseconds since the epoch, or nothing when the date lies outside the supported range.
std::optional<std::int64_t> microsFromCivil(const CivilTime &c)
{
    const std::int64_t days = daysFromCivil(c.year, c.month, c.day);
    // One extra day is let through on both sides because a zone offset may still bring the instant
    // back into range. Callers check the exact limit afterwards; this test keeps the
    // multiplication below from overflowing.
    if (days < -UtcTime::kMaxDaysFromEpoch - 1 || days > UtcTime::kMaxDaysFromEpoch + 1)
        return std::nullopt;
    return days * kMicrosPerDay
        + ((c.hour * 60 + c.minute) * 60 + std::int64_t {c.second}) * kMicrosPerSecond
        + c.microsecond;
}

// A cursor over the text; every reader returns false without consuming on mismatch.
class Scanner
{
public:
    explicit Scanner(std::string_view text)
        : m_text(text)
    { }

    bool atEnd() const { return m_pos == m_text.size(); }
    char peek() const { return atEnd() ? '\0' : m_text[m_pos]; }

    bool take(char c)
    {
        // peek() returns '\0' at the end as well, so atEnd() keeps take('\0') from stepping past
        // the text.
        if (peek() != c || atEnd())
            return false;
        ++m_pos;
        return true;
    }

    // The position and `out` change only after the whole group matched, which lets a caller try
    // another length from the same place.
    bool digits(int count, int &out)
    {
        if (m_text.size() - m_pos < static_cast<std::size_t>(count))
            return false;
        int value = 0;
        for (int i = 0; i < count; ++i) {
            const char c = m_text[m_pos + i];
            if (c < '0' || c > '9')
                return false;
            value = value * 10 + (c - '0');
        }
        m_pos += count;
        out = value;
        return true;
    }

    // A fraction of a second: at least one digit; digits past the sixth are cut.
    bool fraction(int &micros)
    {
        const std::size_t start = m_pos;
        micros = 0;
        int used = 0;
        while (!atEnd() && peek() >= '0' && peek() <= '9') {
            if (used < 6) {
                micros = micros * 10 + (peek() - '0');
                ++used;
            }
            ++m_pos;
        }
        // Scales a short fraction up to microseconds: ".5" becomes 500000, while ".1234567" has
        // already been cut to 123456.
        for (; used < 6; ++used)
            micros *= 10;
        return m_pos > start;
    }

private:
    std::string_view m_text;
    std::size_t m_pos = 0;
};

// The local zone's offset from UTC, in microseconds, at `micros` read on the UTC time line.
std::int64_t localOffsetAt(std::int64_t micros)
{
    const auto local = QDateTime::fromMSecsSinceEpoch(micros / 1000, Qt::LocalTime);
    return std::int64_t(local.offsetFromUtc()) * kMicrosPerSecond;
}

// The instant at which the local clock shows `wallMicros` (the wall time read as if UTC). The
// offset is looked up again at the first guess, so a time beside a daylight-saving change gets
// the offset of its own side.
std::int64_t fromLocalWallTime(std::int64_t wallMicros)
{
    // In a zone that goes from +1 to +2 at 01:00 UTC, wall time 01:30 first gets +2 and the guess
    // 23:30 of the day before. There +1 holds, so the result is 00:30 UTC.
    const std::int64_t guess = wallMicros - localOffsetAt(wallMicros);
    return wallMicros - localOffsetAt(guess);
}

std::optional<std::int64_t> parseMicros(std::string_view text, UtcTime::Zoneless zoneless)
{
    Scanner in(text);
    CivilTime c;

    int sign = 1;
    if (in.take('-'))
        sign = -1;
    else if (in.take('+'))
        sign = 1;
    // Taken from the text because `sign` is 1 both for a plus and for no sign at all.
    const bool signedYear = text.starts_with('-') || text.starts_with('+');
    int year = 0;
    if (signedYear) {
        // Expanded years carry six digits; the writer also puts a minus before four.
        if (!in.digits(6, year) && !in.digits(4, year))
            return std::nullopt;
    } else if (!in.digits(4, year)) {
        return std::nullopt;
    }
    c.year = sign * year;
    if (!in.take('-') || !in.digits(2, c.month) || !in.take('-') || !in.digits(2, c.day))
        return std::nullopt;

    std::int64_t offsetMinutes = 0;
    bool zoned = false;
    if (!in.atEnd()) {
        if (!in.take('T') && !in.take('t') && !in.take(' '))
            return std::nullopt;
        if (!in.digits(2, c.hour) || !in.take(':') || !in.digits(2, c.minute))
            return std::nullopt;
        if (in.take(':')) {
            if (!in.digits(2, c.second))
                return std::nullopt;
            if ((in.take('.') || in.take(',')) && !in.fraction(c.microsecond))
                return std::nullopt;
        }
        if (in.take('Z') || in.take('z')) {
            zoned = true;
        } else if (in.peek() == '+' || in.peek() == '-') {
            // take() consumes the sign in either branch; the comma expression then yields 1 for a
            // plus.
            const int offsetSign = in.take('-') ? -1 : (in.take('+'), 1);
            int hours = 0;
            int minutes = 0;
            if (!in.digits(2, hours))
                return std::nullopt;
            // "+02" ends here with zero minutes and "+0200" goes on without a colon, but once a
            // colon is taken two digits must follow.
            if (in.take(':')) {
                if (!in.digits(2, minutes))
                    return std::nullopt;
            } else if (!in.atEnd() && !in.digits(2, minutes)) {
                return std::nullopt;
            }
            if (hours > 23 || minutes > 59)
                return std::nullopt;
            offsetMinutes = offsetSign * (hours * 60 + minutes);
            zoned = true;
        }
    }
    // Leftover characters make the whole text invalid, and fields such as 2023-02-29 are refused
    // before the unchecked conversion.
    if (!in.atEnd() || !validCivil(c))
        return std::nullopt;
    const auto local = microsFromCivil(c);
    if (!local)
        return std::nullopt;
    // An offset is subtracted to reach UTC: 12:00+02:00 has 120 minutes and gives 10:00. For "Z"
    // and for zoneless text read as UTC the offset is 0.
    const std::int64_t micros = !zoned && zoneless == UtcTime::Zoneless::local
        ? fromLocalWallTime(*local)
        : *local - offsetMinutes * 60 * kMicrosPerSecond;
    if (micros < -kMaxMicros || micros > kMaxMicros)
        return std::nullopt;
    return micros;
}

} // namespace

// Quotes at most the first 80 bytes, so that long input does not swell the message.
TimeFormatError::TimeFormatError(std::string_view text)
    : FormatError("Invalid date format: \"" + std::string(text.substr(0, 80))
        + (text.size() > 80 ? "…\"" : "\""))
{ }

UtcTime UtcTime::fromMicroseconds(std::int64_t microseconds)
{
    if (microseconds < -kMaxMicros || microseconds > kMaxMicros)
        throw std::out_of_range("time outside the supported range");
    return UtcTime(microseconds);
}

UtcTime UtcTime::fromMilliseconds(std::int64_t milliseconds)
{
    // The limit is divided rather than the argument multiplied, so a huge argument is refused
    // before the multiplication could overflow.
    if (milliseconds < -kMaxMicros / 1000 || milliseconds > kMaxMicros / 1000)
        throw std::out_of_range("time outside the supported range");
    return UtcTime(milliseconds * 1000);
}

UtcTime UtcTime::fromCivil(const CivilTime &civil)
{
    if (!validCivil(civil))
        throw std::out_of_range("date or time field out of range");
    const auto micros = microsFromCivil(civil);
    if (!micros)
        throw std::out_of_range("time outside the supported range");
    // Goes through the checked factory because microsFromCivil admits a day beyond the limit.
    return fromMicroseconds(*micros);
}

UtcTime UtcTime::now()
{
    using namespace std::chrono;
    return UtcTime(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count());
}

UtcTime UtcTime::parse(std::string_view text, Zoneless zoneless)
{
    const auto micros = parseMicros(text, zoneless);
    if (!micros)
        throw TimeFormatError(text);
    // The unchecked constructor suffices here, as parseMicros has already applied the limit.
    return UtcTime(*micros);
}

CivilTime UtcTime::civil() const
{
    std::int64_t days = m_micros / kMicrosPerDay;
    std::int64_t rest = m_micros % kMicrosPerDay;
    // Division truncates towards zero, so instants before 1970 need a borrowed day: -1 gives day 0
    // and rest -1, corrected to day -1 and 23:59:59.999999.
    if (rest < 0) {
        rest += kMicrosPerDay;
        --days;
    }
    CivilTime c;
    civilFromDays(days, c);
    c.microsecond = static_cast<int>(rest % kMicrosPerSecond);
    const std::int64_t seconds = rest / kMicrosPerSecond;
    c.second = static_cast<int>(seconds % 60);
    c.minute = static_cast<int>(seconds / 60 % 60);
    c.hour = static_cast<int>(seconds / 3600);
    return c;
}

std::string UtcTime::toIso8601() const
{
    const CivilTime c = civil();
    char year[16];
    // Years of up to four digits are written as "2024" or "-0044", longer ones signed with six
    // digits as "+012345"; these are the widths parseMicros reads back.
    if (c.year >= 0 && c.year <= 9999)
        std::snprintf(year, sizeof year, "%04d", c.year);
    else if (c.year < 0 && c.year >= -9999)
        std::snprintf(year, sizeof year, "-%04d", -c.year);
    else
        std::snprintf(year, sizeof year, "%c%06d", c.year < 0 ? '-' : '+', std::abs(c.year));
    char text[64];
    int length = std::snprintf(text, sizeof text, "%s-%02d-%02dT%02d:%02d:%02d.%03d", year, c.month,
        c.day, c.hour, c.minute, c.second, c.microsecond / 1000);
    // Appends the lower three digits: 123456 gives ".123456", 5 gives ".000005", and 120000 stays
    // ".120".
    if (c.microsecond % 1000 != 0)
        length += std::snprintf(text + length, sizeof text - length, "%03d", c.microsecond % 1000);
    return std::string(text, length) + "Z";
}

} // namespace core
