/*
 * Pins down which texts count as Base64 and as identifiers. The Base64 tests require one canonical
 * spelling and an exact decoded length, from the plain and the secret decoder alike. The
 * identifier tests cover two different rules: the Uuid type takes only lower-case, non-zero text
 * of any version, while the free functions take either case but check the version and variant
 * digits.
 */
#include "core/encoding/base64.h"
#include "core/failure/failure.h"
#include "core/id/uuid.h"

#include <gtest/gtest.h>
#include <optional>
#include <set>

using core::FormatError;
using core::Uuid;
namespace base64 = core::base64;

// "AAE=" decodes to the bytes 0 and 1. Its three characters carry 18 bits, of which two bytes need
// 16, so the last two must be zero. E is 000100 and passes; F is 000101 and leaves a stray bit, so
// "AAF=" would be a second spelling of the same bytes and is refused.
TEST(Base64, AcceptsOnlyCanonicalTextOfTheExpectedLength)
{
    const struct
    {
        const char *why;
        const char *text;
        std::size_t expected;
        bool accepted;
    } cases[] = {
        {"two bytes", "AAE=", 2, true},
        {"three bytes, no padding needed", "AAEC", 3, true},
        {"empty", "", 0, true},
        {"one byte fewer than expected", "AAE=", 3, false},
        {"stray bits in the last character", "AAF=", 2, false},
        {"padding left out", "AAE", 2, false},
        {"URL alphabet", "-_8=", 2, false},
        {"white space inside", "AA E=", 2, false},
        {"trailing line break", "AAE=\n", 2, false},
        {"extra padding", "AAE==", 2, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        if (c.accepted) {
            EXPECT_EQ(base64::decodeExact(c.text, c.expected, "value").size(), c.expected);
            EXPECT_EQ(base64::decodeSecret(c.text, c.expected, "value").size(), c.expected);
        } else {
            EXPECT_THROW(base64::decodeExact(c.text, c.expected, "value"), FormatError);
            EXPECT_THROW(base64::decodeSecret(c.text, c.expected, "value"), FormatError);
        }
    }
}

// Sizes 0 to 39 cover each remainder modulo 3, and so no padding, one "=" and two, as well as
// empty input.
TEST(Base64, RoundTripsEveryLengthAroundPaddingBoundaries)
{
    for (std::size_t size = 0; size < 40; ++size) {
        std::vector<std::uint8_t> bytes(size);
        for (std::size_t i = 0; i < size; ++i)
            bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
        const auto text = base64::encode(bytes);
        EXPECT_EQ(base64::decodeExact(text, size, "value"), bytes) << size;
    }
}

TEST(Uuid, GeneratesDistinctLowerCaseVersionFour)
{
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        const auto id = Uuid::generate();
        EXPECT_EQ(id.version(), 4);
        const auto text = id.toString();
        EXPECT_EQ(Uuid::parse(text), id);
        // The parser refuses upper case, so text that the generator wrote that way could not be
        // read back.
        EXPECT_EQ(text.find_first_of("ABCDEF"), std::string::npos);
        seen.insert(text);
    }
    EXPECT_EQ(seen.size(), 100u);
}

TEST(Uuid, RefusesNonCanonicalText)
{
    const struct
    {
        const char *why;
        const char *text;
        bool valid;
    } cases[] = {
        {"canonical", "3f2a4c1e-9b7d-4e2f-8a6b-1c2d3e4f5a6b", true},
        {"not version 4 is still an identifier", "3f2a4c1e-9b7d-1e2f-8a6b-1c2d3e4f5a6b", true},
        {"upper case", "3F2A4C1E-9B7D-4E2F-8A6B-1C2D3E4F5A6B", false},
        {"all zero", "00000000-0000-0000-0000-000000000000", false},
        {"no hyphens", "3f2a4c1e9b7d4e2f8a6b1c2d3e4f5a6b", false},
        {"braces", "{3f2a4c1e-9b7d-4e2f-8a6b-1c2d3e4f5a6b}", false},
        {"hyphen moved", "3f2a4c1e9-b7d-4e2f-8a6b-1c2d3e4f5a6b", false},
        {"not hex", "3f2a4c1e-9b7d-4e2f-8a6b-1c2d3e4f5a6g", false},
        {"too short", "3f2a4c1e-9b7d-4e2f-8a6b-1c2d3e4f5a6", false},
        {"path characters", "../../../etc/passwd-0000-0000-000000", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(Uuid::parse(c.text).has_value(), c.valid);
        if (!c.valid) {
            // The two entry points share one rule and differ in how they refuse: parse returns no
            // value, require throws.
            EXPECT_THROW(Uuid::require(c.text, "id"), FormatError);
        }
    }
    // Zero bytes are refused just as the all-zero text is, so neither way in produces a nil Uuid.
    EXPECT_FALSE(Uuid::fromBytes(Uuid::Bytes {}).has_value());
}

// The digit that opens the third group is the version: 0 and 8 pass, 9 and f do not. The one that
// opens the fourth is the variant: 8 and b pass, 7 and c do not. Nil and max break these limits
// and pass only as whole values, and max only in lower case.
TEST(Uuid, TheIdentifierTestTakesEitherCaseWithinTheVersionAndVariantDigits)
{
    const std::string lower = "3f2a4c1e-9b7d-4e2f-8a6b-1c2d3e4f5a6b";
    const struct
    {
        const char *why;
        // A std::string can hold the NUL of one of the rows below. That row gives its length as
        // 36, which is 35 characters and the NUL, so its length is right and only its content can
        // be refused.
        std::string text;
        std::optional<std::string> canonical; // none: refused
    } cases[] = {
        {"lower case", lower, lower},
        {"upper case", "3F2A4C1E-9B7D-4E2F-8A6B-1C2D3E4F5A6B", lower},
        {"mixed case", "3f2A4c1E-9b7D-4e2F-8A6b-1c2D3e4F5a6B", lower},
        {"nil", "00000000-0000-0000-0000-000000000000", "00000000-0000-0000-0000-000000000000"},
        {"max", "ffffffff-ffff-ffff-ffff-ffffffffffff", "ffffffff-ffff-ffff-ffff-ffffffffffff"},
        {"max in upper case has version f", "FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF", std::nullopt},
        {"nil-like with variant 0", "00000000-0000-0000-0000-000000000001", std::nullopt},
        {"version 0", "3f2a4c1e-9b7d-0e2f-8a6b-1c2d3e4f5a6b",
            "3f2a4c1e-9b7d-0e2f-8a6b-1c2d3e4f5a6b"},
        {"version 8", "3f2a4c1e-9b7d-8e2f-8a6b-1c2d3e4f5a6b",
            "3f2a4c1e-9b7d-8e2f-8a6b-1c2d3e4f5a6b"},
        {"version 9", "3f2a4c1e-9b7d-9e2f-8a6b-1c2d3e4f5a6b", std::nullopt},
        {"version f", "3f2a4c1e-9b7d-fe2f-8a6b-1c2d3e4f5a6b", std::nullopt},
        {"variant 7", "3f2a4c1e-9b7d-4e2f-7a6b-1c2d3e4f5a6b", std::nullopt},
        {"variant B", "3f2a4c1e-9b7d-4e2f-BA6B-1c2d3e4f5a6b",
            "3f2a4c1e-9b7d-4e2f-ba6b-1c2d3e4f5a6b"},
        {"variant c", "3f2a4c1e-9b7d-4e2f-ca6b-1c2d3e4f5a6b", std::nullopt},
        {"no hyphens", "3f2a4c1e9b7d4e2f8a6b1c2d3e4f5a6b", std::nullopt},
        {"hyphen moved", "3f2a4c1e9-b7d-4e2f-8a6b-1c2d3e4f5a6b", std::nullopt},
        {"braces", "{3f2a4c1e-9b7d-4e2f-8a6b-1c2d3e4f5a6b}", std::nullopt},
        {"not hex", "3f2a4c1e-9b7d-4e2f-8a6b-1c2d3e4f5a6G", std::nullopt},
        {"one short", lower.substr(1), std::nullopt},
        {"one long", lower + "0", std::nullopt},
        {"a NUL inside", std::string("3f2a4c1e-9b7d-4e2f-8a6b-1c2d3e4f5a6\0", 36), std::nullopt},
        {"path characters", "../../../etc/passwd-0000-0000-000000", std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(core::canonicalUuidText(c.text), c.canonical);
        EXPECT_EQ(core::isValidUuidText(c.text), c.canonical.has_value());
        const auto bytes = core::uuidTextBytes(c.text);
        ASSERT_EQ(bytes.has_value(), c.canonical.has_value());
        if (!bytes)
            continue;
        // Either case reads as the bytes of the lower-case text (the nil text as zeros).
        const auto id = Uuid::parse(*c.canonical);
        // Uuid::parse has no value for the nil text, hence the fall back to zero bytes.
        EXPECT_EQ(*bytes, id ? id->bytes() : Uuid::Bytes {});
    }
    // The same id in either case is one id; a text that is no id is only itself.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        // A refused text has no canonical form, and an empty optional never equals a string, so
        // such rows expect false. Both argument orders are tried because the comparison must be
        // symmetric.
        EXPECT_EQ(core::sameUuidText(c.text, lower), c.canonical == lower);
        EXPECT_EQ(core::sameUuidText(lower, c.text), c.canonical == lower);
        EXPECT_TRUE(core::sameUuidText(c.text, c.text));
    }
}
