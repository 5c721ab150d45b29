#pragma once

// The one sealing formula of this program's local records: keyed BLAKE2b derivation of 32-byte
// keys, and XChaCha20-Poly1305 (IETF) with a random 24-byte nonce in front and a label as
// associated data. Each call copies its key into guarded memory and frees it before returning.

#include "core/crypto/secret_bytes.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace core::sealing {

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kNonceSize = 24;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kOverhead = kNonceSize + kTagSize;

// 32 bytes of BLAKE2b of `message` keyed with `key` (16 to 64 bytes, std::out_of_range otherwise).
SecretBytes derive(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message);
SecretBytes derive(std::span<const std::uint8_t> key, std::string_view label);
// nonce | ciphertext | tag; the key must be 32 bytes (std::out_of_range otherwise).
std::vector<std::uint8_t> seal(std::span<const std::uint8_t> key,
    std::span<const std::uint8_t> plaintext, std::string_view associated);
// The plaintext; none when the key is not 32 bytes, or the input is short or not authentic.
std::optional<SecretBytes> open(std::span<const std::uint8_t> key,
    std::span<const std::uint8_t> sealed, std::string_view associated);

} // namespace core::sealing
