// The text form of API records, for logs and test output. Secret members show a fixed mask in
// place of their value and Omitted ones are left out, so a record can be printed without leaking
// a credential.
#pragma once

#include "api/model/field.h"
#include "api/model/record_traits.h"
#include "core/time/utc_time.h"

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace api {

inline constexpr std::string_view kSecretMask = "<hidden>";

namespace detail {

inline void appendText(std::string &out, const std::string &value, int)
{
    out += value;
}
inline void appendText(std::string &out, bool value, int)
{
    out += value ? "true" : "false";
}
inline void appendText(std::string &out, std::int64_t value, int)
{
    out += std::to_string(value);
}
inline void appendText(std::string &out, const core::UtcTime &value, int)
{
    out += value.toIso8601();
}

// Any-JSON members print their compact JSON text; found by overload when the JSON header is in.
template <class J>
requires requires(const J &j)
{
    {
        j.dump()
        } -> std::convertible_to<std::string>;
}
void appendText(std::string &out, const J &value, int)
{
    out += value.dump();
}

template <Record R> void appendText(std::string &out, const R &record, int indent);

template <class X> void appendText(std::string &out, const std::vector<X> &values, int indent)
{
    out += '[';
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0)
            out += ", ";
        appendText(out, values[i], indent);
    }
    out += ']';
}

template <Record R> void appendText(std::string &out, const R &record, int indent)
{
    const std::string inner(indent + 2, ' ');
    out += R::kName;
    out += " {\n";
    forEachField<R>([&](const auto &f, auto) {
        const auto &value = record.*f.member;
        if (f.masking == Masking::Omitted)
            return;
        if constexpr (IsOptional<std::remove_cvref_t<decltype(value)>>::value) {
            if (!value)
                return;
        }
        out += inner;
        out += f.key;
        out += '=';
        if (f.masking == Masking::Secret) {
            out += kSecretMask;
        } else if constexpr (IsOptional<std::remove_cvref_t<decltype(value)>>::value) {
            appendText(out, *value, indent + 2);
        } else {
            appendText(out, value, indent + 2);
        }
        out += ",\n";
    });
    out += std::string(indent, ' ');
    out += '}';
}

} // namespace detail

template <Record R> std::string toText(const R &record)
{
    std::string out;
    detail::appendText(out, record, 0);
    return out;
}

// Found by argument lookup, so test failures print records (with secrets masked).
template <Record R> std::ostream &operator<<(std::ostream &stream, const R &record)
{
    return stream << toText(record);
}

} // namespace api
