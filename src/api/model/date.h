// The API's calendar date and its serializer. No record member has this type; the registry holds
// the serializer so that a caller may name it.
#pragma once

#include "api/model/json_codec.h"

#include <compare>
#include <cstdint>
#include <functional>
#include <string>

namespace api {

// Year, month and day as given: nothing checks their ranges.
struct Date
{
    std::int64_t year = 0;
    std::int64_t month = 0;
    std::int64_t day = 0;

    // The year without leading zeros, then two-digit month and day: 987-03-04.
    std::string toText() const;

    auto operator<=>(const Date &) const = default;
};

class DateSerializer
{
public:
    static constexpr std::string_view kWireName = "Date";

    static Json serialize(const Date &date);
    // Reads an ISO-8601 date or date-time with the date-time parser and takes the UTC date, which
    // for a text without a zone is the date as written. Unreadable text fails with
    // core::TimeFormatError; a JSON value that is not a text fails with SerializationFailure.
    static Date deserialize(const Json &json);
};

namespace detail {
template <> struct Codec<Date>
{
    static Json write(const Date &date) { return DateSerializer::serialize(date); }
    static Date read(const Json &json) { return DateSerializer::deserialize(json); }
};
} // namespace detail

} // namespace api

template <> struct std::hash<api::Date>
{
    std::size_t operator()(const api::Date &date) const noexcept
    {
        const std::hash<std::int64_t> h;
        return h(date.year) ^ h(date.month) ^ h(date.day);
    }
};
