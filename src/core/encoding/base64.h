#pragma once

#include "core/crypto/secret_bytes.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace core {

// Standard padded Base64, read strictly: a value is accepted only with its exact expected
// length and only if encoding the bytes again gives the same text (no stray padding bits,
// no white space, no URL alphabet).
namespace base64 {

std::string encode(std::span<const std::uint8_t> bytes);

// Any length; still canonical. std::nullopt when the text is not canonical Base64.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text);

// Exactly `expectedSize` bytes, else FormatError naming `what`.
std::vector<std::uint8_t> decodeExact(
    std::string_view text, std::size_t expectedSize, std::string_view what);
SecretBytes decodeSecret(std::string_view text, std::size_t expectedSize, std::string_view what);

} // namespace base64
} // namespace core
