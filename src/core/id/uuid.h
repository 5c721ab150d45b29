#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace core {

// Identifier of accounts, devices, messages, calls, groups, photos and alerts: lower-case
// hyphenated text on the wire, 16 raw bytes inside cryptographic contexts. The all-zero
// value is never valid, so a default-constructed Uuid cannot be passed off as a real one.
class Uuid
{
public:
    using Bytes = std::array<std::uint8_t, 16>;

    // A fresh random version-4 identifier.
    static Uuid generate();
    // Canonical lower-case text only ("8-4-4-4-12"); all-zero refused.
    static std::optional<Uuid> parse(std::string_view text);
    // As parse(), but throws FormatError naming `what`.
    static Uuid require(std::string_view text, std::string_view what);
    static std::optional<Uuid> fromBytes(const Bytes &bytes);

    std::string toString() const;
    const Bytes &bytes() const { return m_bytes; }
    int version() const { return m_bytes[6] >> 4; }

    auto operator<=>(const Uuid &) const = default;

private:
    explicit Uuid(const Bytes &bytes)
        : m_bytes(bytes)
    { }
    Bytes m_bytes {};
};

// Whether the text has the bare shape of a UUID: 8-4-4-4-12 hexadecimal digits in either case,
// any version. Kept for ids already stored under that rule; new checks use isValidUuidText.
bool isUuidText(std::string_view text);

// The identifier test for ids a server or a peer hands us: exactly the nil or the max text, or
// 8-4-4-4-12 hexadecimal digits in either case with version digit 0..8 and variant digit 8, 9,
// a or b. Gives the 16 bytes in text order; digits of either case give the same bytes.
std::optional<Uuid::Bytes> uuidTextBytes(std::string_view text);
bool isValidUuidText(std::string_view text);
// The id that passes isValidUuidText in the lower-case form this client writes, so that an id
// written in upper case compares and keys as the same id.
std::optional<std::string> canonicalUuidText(std::string_view text);
// Whether two texts name the same id, each in either letter case; a text that is no id is only
// the same as itself.
bool sameUuidText(std::string_view a, std::string_view b);

} // namespace core

template <> struct std::hash<core::Uuid>
{
    std::size_t operator()(const core::Uuid &id) const noexcept;
};
