#pragma once

// The byte rules of a link's inputs, apart so that tests can hold them against known answers.
// Each throws core::FormatError whose detail is the input's own text.

#include "core/crypto/secret_bytes.h"
#include "core/id/uuid.h"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace devices::link_format {

inline constexpr std::string_view kKeyLabel = "vesk/link/key/v2";
inline constexpr std::string_view kPayloadLabel = "vesk/link/payload/v2";
inline constexpr std::string_view kSafetyLabel = "vesk/link/v1";

// The link id as its 16 raw bytes: an identifier in either case, the nil and max ones included;
// FormatError "Неверный идентификатор подключения." otherwise.
core::Uuid::Bytes uuidBytes(std::string_view linkId);
// Canonical standard Base64 of exactly 32 bytes.
std::array<std::uint8_t, 32> keyBytes(std::string_view publicKey);
core::SecretBytes secretBytes(std::string_view linkSecret);
// Keyed BLAKE2b-256 under the link secret over the key label and the session key.
core::SecretBytes payloadKey(std::span<const std::uint8_t> sessionKey, std::string_view linkSecret);
// The 100 bytes of associated data: label, link id, new device's key, existing device's key.
std::vector<std::uint8_t> context(
    std::string_view linkId, std::string_view newPublicKey, std::string_view existingPublicKey);
// The number behind the safety code: the hash's first four bytes, big-endian.
std::uint32_t safetyNumber(
    std::string_view linkId, std::string_view newPublicKey, std::string_view existingPublicKey);
// Six digits, zero-padded, of `number` modulo 1,000,000.
std::string safetyDigits(std::uint32_t number);
// "123 456" from "123456": the form both screens show.
std::string showSafetyCode(std::string_view digits);

} // namespace devices::link_format
