/*
 * Turns link ids, public keys and link secrets from text into checked bytes and assembles the
 * exact byte strings both devices must agree on. context supplies the associated data for sealing,
 * payloadKey the encryption key and safetyNumber the value behind the six digits. Each starts from
 * its own label, and any change to a label, a field or the order makes the two sides disagree.
 */
#include "features/devices/crypto/device_link_format.h"

#include "core/crypto/sealing.h"
#include "core/encoding/base64.h"
#include "core/failure/failure.h"
#include "features/devices/domain/device_link_failure.h"

#include <algorithm>
#include <sodium.h>

namespace devices::link_format {

namespace {

// Canonical standard Base64 of exactly 32 bytes, else FormatError with `text`.
std::vector<std::uint8_t> decode32(std::string_view encoded, const char *text)
{
    auto bytes = core::base64::decode(encoded);
    // Bytes of the wrong length are wiped before the throw, since this also decodes link secrets.
    if (!bytes || bytes->size() != 32) {
        if (bytes)
            sodium_memzero(bytes->data(), bytes->size());
        throw core::FormatError(text);
    }
    return std::move(*bytes);
}

// Neither overload writes a length or a terminator. The fields stay unambiguous because the id and
// keys that follow a label have fixed sizes.
void append(std::vector<std::uint8_t> &out, std::span<const std::uint8_t> bytes)
{
    out.insert(out.end(), bytes.begin(), bytes.end());
}

void append(std::vector<std::uint8_t> &out, std::string_view text)
{
    out.insert(out.end(), text.begin(), text.end());
}

} // namespace

core::Uuid::Bytes uuidBytes(std::string_view linkId)
{
    const auto bytes = core::uuidTextBytes(linkId);
    if (!bytes)
        throw core::FormatError(link_text::kInvalidLinkId);
    return *bytes;
}

std::array<std::uint8_t, 32> keyBytes(std::string_view publicKey)
{
    const auto bytes = decode32(publicKey, link_text::kInvalidPublicKey);
    std::array<std::uint8_t, 32> key {};
    std::copy(bytes.begin(), bytes.end(), key.begin());
    return key;
}

// The decoded vector is an ordinary buffer, so it is zeroed once the SecretBytes has been made
// from it.
core::SecretBytes secretBytes(std::string_view linkSecret)
{
    auto bytes = decode32(linkSecret, link_text::kInvalidLinkSecret);
    core::SecretBytes secret(bytes);
    sodium_memzero(bytes.data(), bytes.size());
    return secret;
}

// The link secret is the first input to derive, and the label followed by the session key is the
// second. A side with a different secret or session key therefore gets a key that does not open
// the payload.
core::SecretBytes payloadKey(std::span<const std::uint8_t> sessionKey, std::string_view linkSecret)
{
    const auto secret = secretBytes(linkSecret);
    core::SecretBytes message(kKeyLabel.size() + sessionKey.size());
    std::copy(kKeyLabel.begin(), kKeyLabel.end(), message.data());
    std::copy(sessionKey.begin(), sessionKey.end(), message.data() + kKeyLabel.size());
    return core::sealing::derive(secret.view(), message.view());
}

std::vector<std::uint8_t> context(
    std::string_view linkId, std::string_view newPublicKey, std::string_view existingPublicKey)
{
    const auto id = uuidBytes(linkId);
    const auto fresh = keyBytes(newPublicKey);
    const auto existing = keyBytes(existingPublicKey);
    std::vector<std::uint8_t> out;
    // 64 is the two 32-byte public keys.
    out.reserve(kPayloadLabel.size() + id.size() + 64);
    append(out, kPayloadLabel);
    append(out, id);
    append(out, fresh);
    append(out, existing);
    return out;
}

// Both devices must pass the new key first, or their codes differ. The hash is unkeyed, and its
// first four bytes are read in big-endian order: 00 00 01 02 gives 258, whatever the host's byte
// order.
std::uint32_t safetyNumber(
    std::string_view linkId, std::string_view newPublicKey, std::string_view existingPublicKey)
{
    const auto id = uuidBytes(linkId);
    const auto fresh = keyBytes(newPublicKey);
    const auto existing = keyBytes(existingPublicKey);
    std::vector<std::uint8_t> input;
    append(input, kSafetyLabel);
    append(input, id);
    append(input, fresh);
    append(input, existing);
    std::array<std::uint8_t, 32> hash {};
    crypto_generichash(hash.data(), hash.size(), input.data(), input.size(), nullptr, 0);
    return static_cast<std::uint32_t>(hash[0]) << 24 | static_cast<std::uint32_t>(hash[1]) << 16
        | static_cast<std::uint32_t>(hash[2]) << 8 | static_cast<std::uint32_t>(hash[3]);
}

std::string safetyDigits(std::uint32_t number)
{
    // The remainder has at most six digits, so the padding length below cannot go negative.
    // 4000042 leaves 42 and becomes "000042"; 258 becomes "000258".
    std::string digits = std::to_string(number % 1'000'000);
    return std::string(6 - digits.size(), '0') + digits;
}

// For display only: "012345" becomes "012 345", and text of another length is returned unchanged.
std::string showSafetyCode(std::string_view digits)
{
    if (digits.size() != 6)
        return std::string(digits);
    return std::string(digits.substr(0, 3)) + ' ' + std::string(digits.substr(3));
}

} // namespace devices::link_format
