#pragma once

// Byte rules shared by the emergency formats: constant-time comparison of secrets, the
// acceptable 32-byte secret, and the strict Base64 field rule.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace emergency {

// Unequal lengths differ; otherwise the OR of all byte XORs is tested once.
bool constantTimeEqual(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);
// Exactly 32 bytes with at least one non-zero byte.
bool acceptableSecret(std::span<const std::uint8_t> bytes);
bool allZero(std::span<const std::uint8_t> bytes);

// Standard padded Base64 of at most `maxBytes` bytes (exactly `maxBytes` when `exact`), non-empty
// text, re-encoding to the same text. Throws EmergencyFormatError with `message`.
std::vector<std::uint8_t> decodeBase64Field(
    std::string_view text, std::size_t maxBytes, bool exact, const char *message);

} // namespace emergency
