/*
 * Checks raw secrets and Base64 text for the emergency formats; the comparisons fold the bytes
 * into one accumulator, and the decoder bounds the size both before and after decoding.
 */
#include "features/emergency/domain/emergency_bytes.h"

#include "core/encoding/base64.h"
#include "features/emergency/domain/emergency_failure.h"

namespace emergency {

bool constantTimeEqual(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b)
{
    if (a.size() != b.size())
        return false;
    std::uint8_t diff = 0;
    // No early exit, so the time taken does not show where the first difference lies.
    for (std::size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<std::uint8_t>(a[i] ^ b[i]);
    return diff == 0;
}

bool allZero(std::span<const std::uint8_t> bytes)
{
    std::uint8_t any = 0;
    for (const auto b : bytes)
        any |= b;
    return any == 0;
}

bool acceptableSecret(std::span<const std::uint8_t> bytes)
{
    return bytes.size() == 32 && !allZero(bytes);
}

std::vector<std::uint8_t> decodeBase64Field(
    std::string_view text, std::size_t maxBytes, bool exact, const char *message)
{
    // Four characters per started group of three bytes: for 32 bytes, 4 * (34 / 3) = 44.
    const std::size_t maxText = 4 * ((maxBytes + 2) / 3);
    if (text.empty() || text.size() > maxText)
        throw EmergencyFormatError(message, "base64 field length");
    // core::base64::decode re-encodes and compares, so only the canonical padded form passes.
    auto bytes = core::base64::decode(text);
    // The text bound alone is too loose: 44 characters without padding decode to 33 bytes.
    if (!bytes || bytes->size() > maxBytes || (exact && bytes->size() != maxBytes))
        throw EmergencyFormatError(message, "base64 field");
    return std::move(*bytes);
}

} // namespace emergency
