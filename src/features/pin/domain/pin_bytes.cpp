/*
 * Checks and formats the byte strings and texts that the PIN code passes around. The functions
 * keep no state, and the two byte checks look at the whole input rather than stopping at the first
 * telling byte.
 */
#include "features/pin/domain/pin_bytes.h"

#include "core/encoding/text_form.h"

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
    // Lengths are mixed in first, so 32 bytes against 31 start at 32 ^ 31 = 63 and can never
    // return to zero, as later steps just add bits.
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
        // High half first: 0xa7 becomes "a7".
        text.push_back(kDigits[b >> 4]);
        text.push_back(kDigits[b & 0xf]);
    }
    return text;
}

bool isProtocolUuid(std::string_view text)
{
    // These two texts fail the variant test below, so they are let through by name.
    if (text == "00000000-0000-0000-0000-000000000000"
        || text == "ffffffff-ffff-ffff-ffff-ffffffffffff")
        return true;
    // Versions 0 to 8 of the RFC variant.
    return core::isLowerUuidText(text) && text[14] <= '8'
        && (text[19] == '8' || text[19] == '9' || text[19] == 'a' || text[19] == 'b');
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
