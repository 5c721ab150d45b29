#pragma once

// Forms of identifiers written as text, checked by plain scanning.

#include <cstddef>
#include <string_view>

namespace core {

inline bool isLowerHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// Exactly `length` lower-case hexadecimal digits.
inline bool isLowerHex(std::string_view text, std::size_t length)
{
    if (text.size() != length)
        return false;
    for (const char c : text)
        if (!isLowerHexDigit(c))
            return false;
    return true;
}

// Lower-case "8-4-4-4-12" hexadecimal, any version, the all-zero value included.
inline bool isLowerUuidText(std::string_view text)
{
    if (text.size() != 36)
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !isLowerHexDigit(text[i]))
            return false;
    }
    return true;
}

} // namespace core
