/*
 * Wraps libsodium so that callers handle one self-contained byte string instead of separate nonce,
 * ciphertext and tag. What seal returns opens only with the same key and the same associated text,
 * since both enter the tag. The functions share no state between calls.
 */
#include "features/pin/crypto/pin_crypto.h"

#include <sodium.h>
#include <stdexcept>

namespace pin::crypto {

namespace {

const unsigned char *bytesOf(std::string_view text)
{
    return reinterpret_cast<const unsigned char *>(text.data());
}

} // namespace

core::SecretBytes derive(std::span<const std::uint8_t> key, std::string_view label)
{
    // libsodium's keyed BLAKE2b takes 16 to 64 bytes of key, so 64 passes and 65 throws before
    // anything is hashed.
    if (key.size() < crypto_generichash_KEYBYTES_MIN
        || key.size() > crypto_generichash_KEYBYTES_MAX)
        throw std::invalid_argument("derive key size");
    core::SecretBytes out(32);
    crypto_generichash(
        out.data(), out.size(), bytesOf(label), label.size(), key.data(), key.size());
    return out;
}

std::vector<std::uint8_t> seal(std::span<const std::uint8_t> key,
    std::span<const std::uint8_t> plaintext, std::string_view associated)
{
    if (key.size() != crypto_aead_xchacha20poly1305_ietf_KEYBYTES)
        throw std::invalid_argument("seal key size");
    // A 32-byte plaintext gives 24 + 32 + 16 = 72 bytes, an empty one 40.
    std::vector<std::uint8_t> sealed(kNonceSize + plaintext.size() + kTagSize);
    randombytes_buf(sealed.data(), kNonceSize);
    unsigned long long written = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data() + kNonceSize, &written,
        plaintext.data(), plaintext.size(), bytesOf(associated), associated.size(), nullptr,
        sealed.data(), key.data());
    return sealed;
}

std::optional<core::SecretBytes> open(std::span<const std::uint8_t> key,
    std::span<const std::uint8_t> sealed, std::string_view associated)
{
    // Must come before the subtraction below, which is unsigned and would wrap for input shorter
    // than 40 bytes.
    if (key.size() != crypto_aead_xchacha20poly1305_ietf_KEYBYTES
        || sealed.size() < kNonceSize + kTagSize)
        return std::nullopt;
    core::SecretBytes plain(sealed.size() - kNonceSize - kTagSize);
    unsigned long long written = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &written, nullptr,
            sealed.data() + kNonceSize, sealed.size() - kNonceSize, bytesOf(associated),
            associated.size(), sealed.data(), key.data())
        != 0)
        return std::nullopt;
    return plain;
}

} // namespace pin::crypto
