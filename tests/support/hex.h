/*
 * Turns bytes into lowercase hex and back, two digits a byte with the high half first.
 */
#pragma once
// Hex text of fixed test values, both ways.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace test {

inline std::vector<std::uint8_t> fromHex(const std::string &hex)
{
    std::vector<std::uint8_t> out;
    // An odd last digit is dropped, so "abc" gives the one byte 0xab.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

inline std::string toHex(std::span<const std::uint8_t> bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

} // namespace test
