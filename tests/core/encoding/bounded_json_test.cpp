#include "core/encoding/bounded_json.h"

#include <gtest/gtest.h>
#include <string>

using core::jsonDepthWithin;
using core::kMaxJsonDepth;
using core::parseBoundedJson;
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
