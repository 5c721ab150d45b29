/*
 * Turns a Date into its text and reads one back through the date-time parser.
 */
#include "api/model/date.h"

#include <cstdio>

namespace api {

std::string Date::toText() const
{
    // Three 64-bit numbers of up to 20 characters, two dashes and the terminator need 63 bytes, so
    // nothing is cut off.
    char text[96];
    const int length = std::snprintf(text, sizeof text, "%lld-%02lld-%02lld",
        static_cast<long long>(year), static_cast<long long>(month), static_cast<long long>(day));
    return std::string(text, static_cast<std::size_t>(length));
}

Json DateSerializer::serialize(const Date &date)
{
    return date.toText();
}

Date DateSerializer::deserialize(const Json &json)
{
    if (!json.is_string())
        detail::throwWrongKind("a date text", json);
    // Taking the UTC date can change the day: 2024-03-01T00:30+02:00 gives 2024-02-29.
    const auto utc = core::UtcTime::parse(json.get_ref<const std::string &>()).civil();
    return Date {utc.year, utc.month, utc.day};
}

} // namespace api
