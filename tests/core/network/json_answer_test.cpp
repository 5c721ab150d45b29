#include "core/network/json_answer.h"

#include <gtest/gtest.h>

using core::JsonAnswerLimits;
using core::JsonAnswerTooLarge;
using core::parseJsonAnswer;

namespace {

JsonAnswerLimits limits(std::uint64_t values, std::uint64_t members = 1'000)
{
    JsonAnswerLimits l;
    l.maxValues = values;
    l.maxMembers = members;
    return l;
}

// `levels` arrays, one inside the other, around `inner`.
QByteArray nested(int levels, const QByteArray &inner = "0")
{
    return QByteArray(levels, '[') + inner + QByteArray(levels, ']');
}

} // namespace

TEST(JsonAnswer, KeepsTheServersKeyOrderAndTellsTextThatIsNotJson)
{
    const auto parsed = parseJsonAnswer(R"({"z":1,"a":{"y":[true,null],"b":"x"}})", limits(10));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->dump(), R"({"z":1,"a":{"y":[true,null],"b":"x"}})");
    EXPECT_FALSE(parseJsonAnswer("{\"a\":", limits(10)));
    EXPECT_FALSE(parseJsonAnswer("", limits(10)));
    // The library would end the body at a NUL byte and read the object before it.
    EXPECT_FALSE(parseJsonAnswer(QByteArray("{\"a\":1}\0{\"a\":2}", 15), limits(10)));
}

TEST(JsonAnswer, CountsEveryValueAndEveryMemberOfOneObject)
{
    const struct
    {
        const char *why;
        const char *text;
        JsonAnswerLimits limits;
        bool fits;
    } cases[] = {
        // The object, its list and the list's two values.
        {"exactly the values allowed", R"({"a":[1,2]})", limits(4), true},
        {"one value too many", R"({"a":[1,2]})", limits(3), false},
        {"empty containers are values", "[[],{},[]]", limits(3), false},
        {"exactly the members allowed", R"({"a":0,"b":0})", limits(10, 2), true},
        {"one member too many", R"({"a":0,"b":0,"c":0})", limits(10, 2), false},
        {"members of separate objects count apart", R"([{"a":0,"b":0},{"c":0,"d":0}])",
            limits(10, 2), true},
        {"a nested object does not end its parent's count", R"({"a":{"x":0},"b":0,"c":0})",
            limits(10, 2), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        if (c.fits)
            EXPECT_TRUE(parseJsonAnswer(c.text, c.limits));
        else
            EXPECT_THROW(parseJsonAnswer(c.text, c.limits), JsonAnswerTooLarge);
    }
}

TEST(JsonAnswer, TheBoundFollowsTheBodysSize)
{
    EXPECT_EQ(JsonAnswerLimits::forBody(1024 * 1024).maxValues, 87'381u); // one per 12 bytes
    EXPECT_EQ(JsonAnswerLimits::forBody(0).maxValues, JsonAnswerLimits::kMinValues);
    EXPECT_EQ(JsonAnswerLimits::forBody(0).maxMembers, 32u);
    // A body of zeros holds four times the values its size allows; a small one passes.
    QByteArray zeros = "[0";
    while (zeros.size() < 64 * 1024 - 1)
        zeros += ",0";
    zeros += "]";
    EXPECT_THROW(
        parseJsonAnswer(zeros, JsonAnswerLimits::forBody(zeros.size())), JsonAnswerTooLarge);
    EXPECT_TRUE(parseJsonAnswer("[0,0,0,0]", JsonAnswerLimits::forBody(9)));
}

// A copy of the tree recurses once per level: an answer that opens one level past the bound is
// refused there, as text that is not JSON, whatever follows.
TEST(JsonAnswer, RefusesAnAnswerNestedPastTheDepthBound)
{
    const auto bounded = JsonAnswerLimits::forBody(1024 * 1024);
    const int deepest = int(core::kMaxJsonDepth);
    const auto atBound = parseJsonAnswer(nested(deepest), bounded);
    ASSERT_TRUE(atBound);
    EXPECT_EQ(atBound->dump(), nested(deepest).toStdString());
    EXPECT_TRUE(parseJsonAnswer(R"({"a":)" + nested(deepest - 2, "{}") + "}", bounded));
    EXPECT_FALSE(parseJsonAnswer(R"({"a":)" + nested(deepest - 2, "{\"b\":{}}") + "}", bounded));
    EXPECT_FALSE(parseJsonAnswer(nested(deepest + 1), bounded));
    EXPECT_FALSE(parseJsonAnswer(nested(100'000), bounded));
    // Refused at the level that passes the bound: what follows, broken or not, is never read.
    EXPECT_FALSE(parseJsonAnswer(nested(deepest + 1) + "garbage", bounded));
}
