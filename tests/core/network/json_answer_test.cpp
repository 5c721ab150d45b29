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

} // namespace

TEST(JsonAnswer, KeepsTheServersKeyOrderAndTellsTextThatIsNotJson)
{
    const auto parsed = parseJsonAnswer(R"({"z":1,"a":{"y":[true,null],"b":"x"}})", limits(10));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->dump(), R"({"z":1,"a":{"y":[true,null],"b":"x"}})");
    EXPECT_FALSE(parseJsonAnswer("{\"a\":", limits(10)));
    EXPECT_FALSE(parseJsonAnswer("", limits(10)));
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

TEST(JsonAnswer, TheBoundFollowsTheByteLimit)
{
    EXPECT_EQ(JsonAnswerLimits::forMaxBytes(1024 * 1024).maxValues, 131'072u);
    EXPECT_EQ(JsonAnswerLimits::forMaxBytes(0).maxValues, 1u);
    // A body of zeros at its byte limit holds four times the values allowed.
    QByteArray zeros = "[0";
    while (zeros.size() < 4094)
        zeros += ",0";
    zeros += "]";
    EXPECT_THROW(
        parseJsonAnswer(zeros, JsonAnswerLimits::forMaxBytes(zeros.size())), JsonAnswerTooLarge);
}
