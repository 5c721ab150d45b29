#pragma once

// Reading numbers of outside JSON strictly, and wiping parsed copies that hold secrets.

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <sodium.h>

namespace emergency {

// A whole number that fits a signed 64-bit value; none for a fraction, an exponent form the
// parser read as a real number, a larger number or anything that is not a number.
template <class J> std::optional<std::int64_t> jsonInteger(const J &value)
{
    if (value.is_number_unsigned()) {
        const auto unsigned_ = value.template get<std::uint64_t>();
        if (unsigned_ > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(unsigned_);
    }
    if (value.is_number_integer())
        return value.template get<std::int64_t>();
    return std::nullopt;
}

// Overwrites every string value inside `value` with zeros (member names stay).
template <class J> void wipeStrings(J &value)
{
    if (value.is_string()) {
        auto &text = value.template get_ref<typename J::string_t &>();
        sodium_memzero(text.data(), text.size());
    } else if (value.is_structured()) {
        for (auto &element : value)
            wipeStrings(element);
    }
}

// Wipes the strings of a parsed copy when it goes, on every path.
template <class J> class WipedJson
{
public:
    explicit WipedJson(J &value)
        : m_value(value)
    { }
    WipedJson(const WipedJson &) = delete;
    WipedJson &operator=(const WipedJson &) = delete;
    ~WipedJson() { wipeStrings(m_value); }

private:
    J &m_value;
};

} // namespace emergency
