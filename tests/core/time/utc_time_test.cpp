/*
 * Pins the text and calendar rules of UtcTime: which spellings parse to an instant, how an instant
 * is written back, and which inputs throw. Texts go through parse and calendar fields through
 * fromCivil, and the two are checked against each other. Many checks compare microseconds since
 * 1970, so two spellings agree only when they name the same moment.
 */
#include "core/time/utc_time.h"

#include <gtest/gtest.h>

using core::CivilTime;
using core::UtcTime;

namespace {

std::int64_t micros(const char *text)
{
    return UtcTime::parse(text).microsecondsSinceEpoch();
}

} // namespace

TEST(UtcTime, ReadsTheAcceptedFormsAsTheSameInstant)
{
    // Built from calendar fields rather than from a text, so a mistake shared by every parsed form
    // cannot hide.
    const auto expected = UtcTime::fromCivil({2024, 2, 29, 21, 0, 0, 0}).microsecondsSinceEpoch();
    // Offsets are subtracted: 23:00 at +02:00 and 19:30 at -01:30 are both 21:00 UTC, and midnight
    // of 1 March at +03:00 falls back to the leap day.
    const char *forms[] = {
        "2024-02-29T21:00:00Z",
        "2024-02-29T21:00:00.000Z",
        "2024-02-29t21:00:00z",
        "2024-02-29 21:00:00Z",
        "2024-02-29T21:00Z",
        "2024-02-29T23:00:00+02:00",
        "2024-02-29T23:00:00+0200",
        "2024-02-29T23:00:00+02",
        "2024-02-29T19:30:00-01:30",
        "2024-03-01T00:00:00+03:00",
        "2024-02-29T21:00:00,000Z",
        "2024-02-29T21:00:00",
    };
    for (const char *text : forms) {
        SCOPED_TRACE(text);
        EXPECT_EQ(micros(text), expected);
    }
}

TEST(UtcTime, ReadsTextWithoutZoneAsUtcNotLocalTime)
{
    // Whatever TZ the machine has, the same text names the same instant.
    EXPECT_EQ(UtcTime::parse("2024-02-29T23:00:00").toIso8601(), "2024-02-29T23:00:00.000Z");
    EXPECT_EQ(UtcTime::parse("2024-02-29").toIso8601(), "2024-02-29T00:00:00.000Z");
}

TEST(UtcTime, KeepsMicrosecondsAndCutsFinerDigits)
{
    EXPECT_EQ(micros("1970-01-01T00:00:00.123456Z"), 123456);
    // The seventh digit is dropped, not rounded; rounding would give 123457.
    EXPECT_EQ(micros("1970-01-01T00:00:00.1234567Z"), 123456);
    // A short fraction counts from the left, so .5 is 500000 and not 5.
    EXPECT_EQ(micros("1970-01-01T00:00:00.5Z"), 500000);
    // Before 1970 the fraction still counts forward: -1000000 for the whole second plus 999999
    // gives -1.
    EXPECT_EQ(micros("1969-12-31T23:59:59.999999Z"), -1);
}

TEST(UtcTime, WritesMillisecondsAlwaysAndMicrosecondsOnlyWhenNotZero)
{
    // Microseconds of 120000 fit three digits and 120001 needs six. Years 987 and -1 are padded to
    // four digits, while 12345 takes a sign and six digits.
    const struct
    {
        CivilTime civil;
        const char *text;
    } cases[] = {
        {{2024, 2, 29, 21, 5, 9, 0}, "2024-02-29T21:05:09.000Z"},
        {{2024, 2, 29, 21, 5, 9, 120000}, "2024-02-29T21:05:09.120Z"},
        {{2024, 2, 29, 21, 5, 9, 120001}, "2024-02-29T21:05:09.120001Z"},
        {{987, 3, 4, 0, 0, 0, 0}, "0987-03-04T00:00:00.000Z"},
        {{-1, 12, 31, 23, 59, 59, 0}, "-0001-12-31T23:59:59.000Z"},
        {{12345, 1, 1, 0, 0, 0, 0}, "+012345-01-01T00:00:00.000Z"},
        {{-12345, 1, 1, 0, 0, 0, 0}, "-012345-01-01T00:00:00.000Z"},
        {{1969, 12, 31, 23, 59, 59, 999000}, "1969-12-31T23:59:59.999Z"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        const auto time = UtcTime::fromCivil(c.civil);
        EXPECT_EQ(time.toIso8601(), c.text);
        // The fields must come back unchanged before 1970 too, where the count is negative and
        // division that truncates toward zero would pick the wrong day.
        EXPECT_EQ(time.civil(), c.civil);
        EXPECT_EQ(UtcTime::parse(c.text), time) << "written text reads back";
    }
}

TEST(UtcTime, RefusesMalformedAndOutOfRangeTexts)
{
    // 123456 lacks the sign a long year needs; +999999 has it but lies beyond what 64-bit
    // microseconds can hold.
    const char *texts[] = {
        "",
        "2024",
        "2024-2-29",
        "24-02-29",
        "2024-02-29T",
        "2024-02-29T21",
        "2024-02-29T21:00:00.Z",
        "2024-02-29X21:00:00Z",
        "2024-02-29T21:00:00 Z",
        "2024-02-29T21:00:00+2",
        "2024-02-29T21:00:00+02:0",
        "2024-02-29T21:00:00+24:00",
        "2024-02-29T21:00:00Zjunk",
        "2023-02-29",
        "2024-13-01",
        "2024-00-10",
        "2024-04-31",
        "2024-02-29T24:00:00Z",
        "2024-02-29T21:60:00Z",
        "2024-02-29T21:00:60Z",
        "123456-01-01",
        "+999999-01-01T00:00:00Z",
        "２０２４-02-29",
        " 2024-02-29",
    };
    for (const char *text : texts) {
        SCOPED_TRACE(text);
        EXPECT_THROW(UtcTime::parse(text), core::TimeFormatError);
    }
}

TEST(UtcTime, OrdersAndComparesAsInstants)
{
    EXPECT_EQ(UtcTime::parse("2024-02-29T23:00:00+02:00"), UtcTime::parse("2024-02-29T21:00:00Z"));
    EXPECT_LT(
        UtcTime::parse("2024-02-29T21:00:00Z"), UtcTime::parse("2024-02-29T21:00:00.000001Z"));
    EXPECT_THROW(UtcTime::fromCivil({2024, 2, 30}), std::out_of_range);
    // INT64_MAX microseconds lies past the year 294000, so the accepted range is narrower than the
    // integer type.
    EXPECT_THROW(UtcTime::fromMicroseconds(INT64_MAX), std::out_of_range);
}
