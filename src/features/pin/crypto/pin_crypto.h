#pragma once

// The sealing the PIN envelopes and transition records use: keyed BLAKE2b for wrap keys and
// XChaCha20-Poly1305 (IETF) with a 24-byte random nonce in front. The same formulas as the
// history key's helper, kept here so the PIN lock does not reach into that area.

#include "core/crypto/secret_bytes.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace pin::crypto {

inline constexpr std::size_t kNonceSize = 24;
inline constexpr std::size_t kTagSize = 16;

// 32 bytes of keyed BLAKE2b of the label's UTF-8 bytes.
core::SecretBytes derive(std::span<const std::uint8_t> key, std::string_view label);
// nonce | ciphertext | tag, with `associated` bound.
std::vector<std::uint8_t> seal(std::span<const std::uint8_t> key,
    std::span<const std::uint8_t> plaintext, std::string_view associated);
// The plaintext, or nullopt when it does not authenticate.
std::optional<core::SecretBytes> open(std::span<const std::uint8_t> key,
    std::span<const std::uint8_t> sealed, std::string_view associated);

} // namespace pin::crypto
