/*
 * Converts identifiers between 16 bytes and hyphenated hexadecimal text under two sets of rules.
 * Uuid reads lower-case text only and refuses the all-zero value, while the functions on plain
 * text take either case and check the version and variant digits. Both read through readGroups()
 * and write through textOf(), except isUuidText(), which checks the shape alone.
 */
#include "core/id/uuid.h"

#include "core/failure/failure.h"

#include <algorithm>
#include <sodium.h>

namespace core {

namespace {

constexpr char kHex[] = "0123456789abcdef";

int hexValue(char c, bool anyCase)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (anyCase && c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The 8-4-4-4-12 shape read into bytes, or none.
std::optional<Uuid::Bytes> readGroups(std::string_view text, bool anyCase)
{
    if (text.size() != 36)
        return std::nullopt;
    Uuid::Bytes bytes {};
    std::size_t out = 0;
    // The step is one at a hyphen and two at a digit pair. The groups have even lengths, so a pair
    // never straddles a hyphen and i + 1 stays within the 36 characters.
    for (std::size_t i = 0; i < text.size();) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-')
                return std::nullopt;
            ++i;
            continue;
        }
        const int high = hexValue(text[i], anyCase);
        const int low = hexValue(text[i + 1], anyCase);
        if (high < 0 || low < 0)
            return std::nullopt;
        bytes[out++] = static_cast<std::uint8_t>(high << 4 | low);
        i += 2;
    }
    return bytes;
}

std::string textOf(const Uuid::Bytes &bytes)
{
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Bytes 4, 6, 8 and 10 start at text positions 9, 14, 19 and 24, just after the hyphens
        // readGroups() expects.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text.push_back('-');
        text.push_back(kHex[bytes[i] >> 4]);
        text.push_back(kHex[bytes[i] & 0x0f]);
    }
    return text;
}

bool allZero(const Uuid::Bytes &bytes)
{
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

} // namespace

Uuid Uuid::generate()
{
    // A repeated call returns 1, not an error, so only a negative result is a failure.
    if (sodium_init() < 0)
        throw std::runtime_error("libsodium failed to initialise");
    Bytes bytes;
    randombytes_buf(bytes.data(), bytes.size());
    // The high half becomes version 4 and the next line sets the variant bits to 10: FF turns into
    // 4F here and into BF there. These set bits also mean the result cannot be all-zero.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
    return Uuid(bytes);
}

std::optional<Uuid> Uuid::parse(std::string_view text)
{
    const auto bytes = readGroups(text, false);
    if (!bytes)
        return std::nullopt;
    return fromBytes(*bytes);
}

Uuid Uuid::require(std::string_view text, std::string_view what)
{
    if (auto id = parse(text))
        return *id;
    throw FormatError(std::string(what) + ": not a valid identifier");
}

std::optional<Uuid> Uuid::fromBytes(const Bytes &bytes)
{
    if (allZero(bytes))
        return std::nullopt;
    return Uuid(bytes);
}

std::string Uuid::toString() const
{
    return textOf(m_bytes);
}

} // namespace core

std::size_t std::hash<core::Uuid>::operator()(const core::Uuid &id) const noexcept
{
    std::size_t h = 0;
    // Overflow simply wraps, as the type is unsigned.
    for (auto b : id.bytes())
        h = h * 131 + b;
    return h;
}

namespace core {

bool isUuidText(std::string_view text)
{
    if (text.size() != 36)
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-')
                return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

std::optional<Uuid::Bytes> uuidTextBytes(std::string_view text)
{
    // Both texts would fail the variant test below, so they are let through first. The max text in
    // upper case is not matched here and is refused.
    if (text == "00000000-0000-0000-0000-000000000000"
        || text == "ffffffff-ffff-ffff-ffff-ffffffffffff")
        return readGroups(text, false);
    const auto bytes = readGroups(text, true);
    if (!bytes)
        return std::nullopt;
    const int version = (*bytes)[6] >> 4;
    const int variant = (*bytes)[8] >> 4;
    if (version > 8 || variant < 8 || variant > 0xb)
        return std::nullopt;
    return bytes;
}

bool isValidUuidText(std::string_view text)
{
    return uuidTextBytes(text).has_value();
}

std::optional<std::string> canonicalUuidText(std::string_view text)
{
    const auto bytes = uuidTextBytes(text);
    if (!bytes)
        return std::nullopt;
    return textOf(*bytes);
}

bool sameUuidText(std::string_view a, std::string_view b)
{
    if (a == b)
        return true;
    const auto first = uuidTextBytes(a);
    // Without the check on `first`, two different texts that are no ids would compare equal, as
    // both give nullopt.
    return first && first == uuidTextBytes(b);
}

} // namespace core
