#include "features/pin/domain/pin_bytes.h"

#include <regex>

namespace pin {

bool pinProofWiped(std::span<const std::uint8_t> bytes)
{
    std::uint8_t any = 0;
    for (const auto b : bytes)
        any |= b;
    return any == 0;
}

bool sameSecret(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b)
{
    std::size_t difference = a.size() ^ b.size();
    const std::size_t shorter = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < shorter; ++i)
        difference |= static_cast<std::size_t>(a[i] ^ b[i]);
    return difference == 0;
}

std::string hexOf(std::span<const std::uint8_t> bytes)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const auto b : bytes) {
        text.push_back(kDigits[b >> 4]);
        text.push_back(kDigits[b & 0xf]);
    }
    return text;
}

bool isProtocolUuid(std::string_view text)
{
    if (text == "00000000-0000-0000-0000-000000000000"
        || text == "ffffffff-ffff-ffff-ffff-ffffffffffff")
        return true;
    static const std::regex form(
        "^[0-9a-f]{8}-[0-9a-f]{4}-[0-8][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    return std::regex_match(text.begin(), text.end(), form);
}

std::string uuidHex(std::string_view uuid)
{
    std::string hex;
    for (const char c : uuid) {
        if (c != '-')
            hex.push_back(c);
    }
    return hex;
}

bool validPin(std::string_view pin)
{
    if (pin.size() != 6)
        return false;
    for (const char c : pin) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

} // namespace pin
