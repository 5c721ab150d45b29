#pragma once

// Small rules on secret byte strings shared by the PIN lock.

#include "core/crypto/secret_bytes.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace pin {

// True when every byte is zero; an empty array counts as wiped. Request builders refuse to send
// a proof, grant or key that is wiped.
bool pinProofWiped(std::span<const std::uint8_t> bytes);
inline bool pinProofWiped(const core::SecretBytes &bytes)
{
    return pinProofWiped(bytes.view());
}

// Equal length and content, without an early exit.
bool sameSecret(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

// Lower-case hexadecimal, two digits a byte.
std::string hexOf(std::span<const std::uint8_t> bytes);

// A lower-case 8-4-4-4-12 UUID text whose version digit is 0..8 and variant digit 8, 9, a or b
// (or the all-zero or all-f text); upper case is refused.
bool isProtocolUuid(std::string_view text);
// The UUID without its hyphens.
std::string uuidHex(std::string_view uuid);

// Exactly six ASCII digits.
bool validPin(std::string_view pin);

} // namespace pin
