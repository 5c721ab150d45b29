#include "core/encoding/bounded_json.h"

#include <gtest/gtest.h>
#include <string>

using core::jsonDepthWithin;
using core::kMaxJsonDepth;
using core::parseBoundedJson;
using core::parseBoundedJsonOnce;
using core::parseBoundedJsonOrDiscarded;

namespace {

// `levels` arrays, one inside the other, around `inner`.
std::string nested(std::size_t levels, const std::string &inner = "0")
{
    return std::string(levels, '[') + inner + std::string(levels, ']');
}

} // namespace

TEST(BoundedJson, CountsOnlyTheBracketsOutsideStrings)
{
    const struct
    {
        const char *why;
        std::string text;
        std::size_t maxDepth;
        bool within;
    } cases[] = {
        {"exactly the depth", R"({"a":[{"b":[]}]})", 4, true},
        {"one level more", R"({"a":[{"b":[[]]}]})", 4, false},
        {"levels that close do not add up", "[[]][[]][[]]", 2, true},
        {"brackets in a string", R"(["[[[[{{{{"])", 1, true},
        {"an escaped quote keeps the string open", R"(["\"[[[["])", 1, true},
        {"an escaped backslash ends before the quote", R"(["\\",[[]]])", 2, false},
        {"stray closings never go below zero", "]]]][[", 2, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(jsonDepthWithin(c.text, c.maxDepth), c.within);
    }
}

// Text past the bound is refused as text that is not JSON is, by either form of the reader,
// however deep it goes: nothing is built from it.
TEST(BoundedJson, RefusesTextNestedPastTheBoundLikeTextThatIsNotJson)
{
    const std::string deepest = nested(kMaxJsonDepth);
    EXPECT_EQ(parseBoundedJson(deepest).dump(), deepest);
    EXPECT_EQ(parseBoundedJsonOrDiscarded<nlohmann::ordered_json>(deepest).dump(), deepest);
    const std::string bytes = R"({"a":[1,{"b":"]"}]})";
    const auto *first = reinterpret_cast<const std::uint8_t *>(bytes.data());
    EXPECT_EQ(parseBoundedJson(first, first + bytes.size()).dump(), bytes);

    for (const std::string &text :
        {nested(kMaxJsonDepth + 1), nested(100'000), std::string("{\"a\":"), std::string()}) {
        SCOPED_TRACE(text.substr(0, 40));
        EXPECT_THROW(parseBoundedJson(text), nlohmann::json::parse_error);
        EXPECT_THROW(
            parseBoundedJson<nlohmann::ordered_json>(text.data(), text.data() + text.size()),
            nlohmann::json::parse_error);
        EXPECT_TRUE(parseBoundedJsonOrDiscarded(text).is_discarded());
    }
}

// The library ends its input at a NUL byte, so a text must be refused before it reads one: the
// object before the NUL is not the text. A member named twice is refused by the strict reader
// only, whatever spelling names it the second time.
TEST(BoundedJson, ReadsATextToItsLastByteAndTheStrictReaderNamesEachMemberOnce)
{
    using namespace std::string_literals;
    const struct
    {
        const char *why;
        std::string text;
        bool json; // the reader and the lenient reader take it
        bool once; // the strict reader takes it
    } cases[] = {
        {"one object", R"({"a":1,"b":{"a":2}})", true, true},
        {"a NUL written as an escape", R"({"a":"x\u0000y"})", true, true},
        {"the same names in two objects", R"([{"a":1},{"a":2}])", true, true},
        {"a NUL after the object", "{\"a\":1}\0"s, false, false},
        {"a NUL, then another object", "{\"a\":1}\0{\"a\":2}"s, false, false},
        {"a NUL, then garbage", "{\"a\":1}\0\x01\xff not json"s, false, false},
        {"a NUL inside a string", "{\"a\":\"x\0y\"}"s, false, false},
        {"a NUL before anything", "\0{\"a\":1}"s, false, false},
        {"a member twice", R"({"a":1,"a":2})", true, false},
        {"a member twice, escaped", R"({"sdp":"x","\u0073dp":"y"})", true, false},
        {"a member twice, nested", R"({"a":{"b":1,"c":2,"b":3}})", true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        const auto *first = reinterpret_cast<const std::uint8_t *>(c.text.data());
        const auto *last = first + c.text.size();
        EXPECT_EQ(!parseBoundedJsonOrDiscarded(c.text).is_discarded(), c.json);
        if (c.json) {
            EXPECT_NO_THROW(parseBoundedJson(c.text));
            EXPECT_NO_THROW(parseBoundedJson<nlohmann::ordered_json>(first, last));
        } else {
            EXPECT_THROW(parseBoundedJson(c.text), nlohmann::json::parse_error);
            EXPECT_THROW(parseBoundedJson<nlohmann::ordered_json>(first, last),
                nlohmann::ordered_json::parse_error);
        }
        if (c.once)
            EXPECT_NO_THROW(parseBoundedJsonOnce<nlohmann::ordered_json>(first, last));
        else
            EXPECT_THROW(parseBoundedJsonOnce(c.text), nlohmann::json::parse_error);
    }
}
