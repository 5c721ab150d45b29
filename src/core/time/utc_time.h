// An instant on the UTC time line and its ISO-8601 text form. Every value is UTC, so a value can
// never be written with a zone other than Z; local time enters only when reading text without a
// zone, if the reader asks for it.
#pragma once

#include "core/failure/failure.h"

#include <compare>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace core {

// Text that is not an ISO-8601 date or date-time the parser accepts.
class TimeFormatError : public FormatError
{
public:
    explicit TimeFormatError(std::string_view text);
};

struct CivilTime
{
    int year = 1970;
    int month = 1; // 1..12
    int day = 1; // 1..31
    int hour = 0;
    int minute = 0;
    int second = 0;
    int microsecond = 0;

    bool operator==(const CivilTime &) const = default;
};

class UtcTime
{
public:
    // Days either side of 1970-01-01 that a value may reach (about 273,790 years), so that
    // microseconds fit in 64 bits with room to spare.
    static constexpr std::int64_t kMaxDaysFromEpoch = 100'000'000;

    constexpr UtcTime() = default;

    static UtcTime fromMicroseconds(std::int64_t microseconds);
    static UtcTime fromMilliseconds(std::int64_t milliseconds);
    // Throws std::out_of_range for a field outside its range (month 13, 30 February, hour 24).
    static UtcTime fromCivil(const CivilTime &civil);
    static UtcTime now();

    // How text without a zone is read.
    enum class Zoneless {
        // As UTC: the same text names the same instant on every machine (what this program
        // writes always has a zone).
        utc,
        // As the wall time of the machine's local zone, as the API's date-time reader does.
        local,
    };

    // Accepts a date ("2024-02-29"), or a date and a time joined by "T", "t" or a blank, with
    // minutes, optional seconds, an optional fraction (digits past microseconds are cut) and an
    // optional zone ("Z", "+02", "+0200", "+02:00"). Throws TimeFormatError for anything else,
    // including fields out of range.
    static UtcTime parse(std::string_view text, Zoneless zoneless = Zoneless::utc);

    std::int64_t microsecondsSinceEpoch() const { return m_micros; }
    CivilTime civil() const;

    // "2024-02-29T23:00:00.000Z": milliseconds always, microseconds only when not zero.
    std::string toIso8601() const;

    auto operator<=>(const UtcTime &) const = default;

private:
    constexpr explicit UtcTime(std::int64_t micros)
        : m_micros(micros)
    { }

    std::int64_t m_micros = 0;
};

} // namespace core
