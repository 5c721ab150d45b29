/*
 * Converts between bytes and padded Base64 through libsodium, accepting a text only when it is the
 * canonical spelling of its bytes. The decoders share one path: decodeInto() fills a buffer its
 * caller has sized, then reencodes() encodes the result and compares it with the input. decode()
 * answers a refusal with std::nullopt, while decodeExact() and decodeSecret() also check the size
 * and throw.
 */
#include "core/encoding/base64.h"

#include "core/failure/failure.h"

#include <sodium.h>

namespace core::base64 {

std::string encode(std::span<const std::uint8_t> bytes)
{
    std::string text(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(
        text.data(), text.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    text.resize(text.size() - 1); // the terminating NUL
    return text;
}

namespace {

// Decodes into `out` (sized by the caller from the text); returns the decoded length.
std::optional<std::size_t> decodeInto(
    std::string_view text, std::uint8_t *out, std::size_t capacity)
{
    // Padded Base64 comes in groups of four, so 5 characters are refused here; an empty text
    // passes and gives zero bytes.
    if (text.size() % 4 != 0)
        return std::nullopt;
    std::size_t length = 0;
    const char *end = nullptr;
    // Given an end pointer, libsodium stops at a foreign character without failing, so the end
    // must also be compared with the end of the text.
    if (sodium_base642bin(out, capacity, text.data(), text.size(), nullptr, &length, &end,
            sodium_base64_VARIANT_ORIGINAL)
            != 0
        || end != text.data() + text.size())
        return std::nullopt;
    return length;
}

bool reencodes(std::string_view text, std::span<const std::uint8_t> bytes)
{
    std::string again = encode(bytes);
    const bool same = again == text;
    // decodeSecret() comes through here too, so the encoded copy is wiped before its memory is
    // released.
    sodium_memzero(again.data(), again.size());
    return same;
}

} // namespace

std::optional<std::vector<std::uint8_t>> decode(std::string_view text)
{
    // Room for every full group and one more: 8 characters give 9 bytes, of which at most 6 are
    // used.
    std::vector<std::uint8_t> bytes(text.size() / 4 * 3 + 3);
    const auto length = decodeInto(text, bytes.data(), bytes.size());
    if (!length)
        return std::nullopt;
    bytes.resize(*length);
    if (!reencodes(text, bytes))
        return std::nullopt;
    return bytes;
}

std::vector<std::uint8_t> decodeExact(
    std::string_view text, std::size_t expectedSize, std::string_view what)
{
    auto bytes = decode(text);
    if (!bytes || bytes->size() != expectedSize)
        throw FormatError(
            std::string(what) + ": expected Base64 of " + std::to_string(expectedSize) + " bytes");
    return std::move(*bytes);
}

SecretBytes decodeSecret(std::string_view text, std::size_t expectedSize, std::string_view what)
{
    // Decode straight into guarded memory so no plain copy of the secret is left behind.
    SecretBytes scratch(text.size() / 4 * 3 + 3);
    const auto length = decodeInto(text, scratch.data(), scratch.size());
    if (!length || *length != expectedSize || !reencodes(text, scratch.view().first(*length)))
        throw FormatError(
            std::string(what) + ": expected Base64 of " + std::to_string(expectedSize) + " bytes");
    return SecretBytes(scratch.view().first(*length));
}

} // namespace core::base64
