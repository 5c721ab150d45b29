/*
 * Exercises record reading and writing through the test registry, with Sample as the outer record
 * and Item nested in it. Most cases start from one small JSON text, swap or add a single member,
 * read it, and then compare the record, the text written back, or the exact failure text. Wrong
 * shapes are caught as registry failures, while bad date texts are expected to come out as the
 * date parser's own exception. The last test drops odd values into each position of a full record
 * and accepts two outcomes, a read or a typed failure. Cases without a zone in their time text set
 * the local zone first.
 */
#include "api/model/date.h"
#include "local_zone.h"
#include "test_records.h"

#include <gtest/gtest.h>

using namespace api;
using api::test::Item;
using api::test::Sample;
using api::test::testRegistry;

namespace {

// Two steps can throw here: the parse on text that is not JSON, and the registry on JSON of the
// wrong shape. Failure rows therefore use well-formed JSON, so that the second step is the one
// tested.
Sample readSample(const std::string &text)
{
    return testRegistry().deserialize<Sample>(Json::parse(text));
}

// Catches the registry's failure type alone, so a different exception leaves the helper and fails
// the calling test. A text that reads gives "(read)", which matches no expected failure and shows
// up as a plain mismatch.
std::string readFailureOf(const std::string &text)
{
    try {
        readSample(text);
    } catch (const SerializationFailure &e) {
        return e.what();
    }
    return "(read)";
}

// Holds what a Sample cannot be read without. The required list "tags" is left out because a
// missing list reads as empty, and "main" carries just its id so that the label default is
// exercised as well.
const std::string kMinimal
    = R"({"name":"n","count":1,"enabled":false,"at":"2024-02-29T21:00:00Z","main":{"id":"m"}})";

// kMinimal with one member replaced or added.
std::string minimalWith(const std::string &key, const std::string &value)
{
    // The value is parsed as JSON, so a string needs its own quotes: R"("x")" adds the text x,
    // while a bare x would throw here before the record is read.
    auto json = Json::parse(kMinimal);
    json[key] = Json::parse(value);
    return json.dump();
}

} // namespace

// Compares dumped text instead of JSON values, so a change of key order or a stray null fails the
// test.
TEST(RecordJson, WritesMembersInTableOrderWithNullOnlyForNullableMembers)
{
    // The second item has no size and the key is dropped, not written as null, while the null
    // inside "extra" survives because it is free-form content. Times get six fraction digits when
    // microseconds need them (.000001) and three otherwise (.999).
    EXPECT_EQ(testRegistry().serialize(api::test::fullSample()).dump(),
        R"({"name":"Ёлка","count":-42,"enabled":true,"at":"2024-02-29T21:00:00.000001Z",)"
        R"("note":"a note","flag":true,"seen":"1999-12-31T23:59:59.999Z","tags":["a","b"],)"
        R"("items":[{"id":"p1","size":1,"label":"x"},{"id":"p2","label":"none"}],)"
        R"("main":{"id":"m","label":"none"},"spare":{"id":"s","size":7,"label":"none"},)"
        R"("login":{"user":"u","token":"hunter2"},"extra":{"k":[1,{"z":null}]}})");

    // Reading fills flag with its default false, so it has to be reset to become absent. In the
    // output note and spare appear as null, while seen, items, login and extra, equally absent,
    // leave no key.
    auto sparse = readSample(kMinimal);
    sparse.flag.reset(); // a cleared default is not written
    EXPECT_EQ(testRegistry().serialize(sparse).dump(),
        R"({"name":"n","count":1,"enabled":false,"at":"2024-02-29T21:00:00.000Z",)"
        R"("note":null,"tags":[],"main":{"id":"m","label":"none"},"spare":null})");
}

TEST(RecordJson, ReadsWhatItWrites)
{
    // The JSON value goes straight back to the registry without being dumped, so this covers the
    // record conversion and not the text form.
    const auto full = api::test::fullSample();
    EXPECT_EQ(testRegistry().deserialize<Sample>(testRegistry().serialize(full)), full);
    // A list of records goes through the same registry calls as a single record. One item has a
    // size and the other none, so both states must survive the trip.
    const std::vector<Item> items {{"a", 1, "x"}, {"b", std::nullopt, "y"}};
    EXPECT_EQ(
        testRegistry().deserialize<std::vector<Item>>(testRegistry().serialize(items)), items);
}

TEST(RecordJson, ReadsNullAsAbsentAndIgnoresUnknownKeys)
{
    // Pins the defaults first, since the rows below are compared with this record and would agree
    // with it even if a default were wrong.
    const auto minimal = readSample(kMinimal);
    EXPECT_EQ(minimal.flag, false) << "a missing optional member takes its default";
    EXPECT_EQ(minimal.main.label, "none");
    EXPECT_TRUE(minimal.tags.empty()) << "a missing required list is empty";
    EXPECT_FALSE(minimal.note.has_value());
    EXPECT_FALSE(minimal.items.has_value());

    // Each text must read as a record equal to the minimal one. A null flag therefore gives the
    // default false and not an unset flag, and "Note" must not fill note, which would otherwise
    // hold x.
    const struct
    {
        const char *why;
        std::string text;
    } sameAsMinimal[] = {
        {"nulls everywhere",
            R"({"name":"n","count":1,"enabled":false,"at":"2024-02-29T21:00:00Z","main":{"id":"m",)"
            R"("size":null},"note":null,"flag":null,"seen":null,"tags":null,"items":null,"spare":null,)"
            R"("login":null,"extra":null})"},
        {"unknown key", minimalWith("unknown", R"({"deep":[1,2]})")},
        {"key differing only in case", minimalWith("Note", R"("x")")},
    };
    for (const auto &c : sameAsMinimal) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(readSample(c.text), minimal);
    }
}

TEST(RecordJson, RefusesWrongShapesWithTheReadingFailureText)
{
    // The outer record's failure opens with this text. A failing nested record adds the same
    // sentence with its own name after the member that holds it, so the message reads as a path
    // from the outside in.
    const std::string prefix = "Deserializing to 'Sample' failed due to: ";
    // Whole numbers are judged by how they are written: 1.0 and 1e3 are refused although their
    // values are whole. 9223372036854775808 is 2^63, one above the largest signed 64-bit value. A
    // missing "main" is reported by the nested builder, while a "main" of the wrong type is
    // reported as a member.
    const struct
    {
        const char *why;
        std::string text;
        // The complete message, compared for equality, so a change of wording in the registry or
        // the builders has to be made here too.
        std::string failure;
    } cases[] = {
        {"text in place of a record", R"("x")", prefix + "expected an object but got string"},
        {"list in place of a record", "[]", prefix + "expected an object but got array"},
        {"null in place of a record", "null", prefix + "expected an object but got null"},
        {"missing required text",
            R"({"count":1,"enabled":false,"at":"2024-01-01","main":{"id":"m"}})",
            prefix
                + R"(Tried to construct class "Sample" with null for non-nullable field "name".)"},
        {"required text given as null", minimalWith("name", "null"),
            prefix
                + R"(Tried to construct class "Sample" with null for non-nullable field "name".)"},
        {"integer as 1.0", minimalWith("count", "1.0"),
            prefix + R"(member "count": expected a whole number but got a number)"},
        {"integer with exponent", minimalWith("count", "1e3"),
            prefix + R"(member "count": expected a whole number but got a number)"},
        {"integer as text", minimalWith("count", R"("1")"),
            prefix + R"(member "count": expected a whole number but got string)"},
        {"integer past 64 bits", minimalWith("count", "9223372036854775808"),
            prefix + R"(member "count": whole number out of the 64-bit range)"},
        {"flag as text", minimalWith("enabled", R"("true")"),
            prefix + R"(member "enabled": expected true or false but got string)"},
        {"flag as number", minimalWith("flag", "1"),
            prefix + R"(member "flag": expected true or false but got a number)"},
        {"text as number", minimalWith("note", "5"),
            prefix + R"(member "note": expected a string but got a number)"},
        {"date-time as number", minimalWith("at", "0"),
            prefix + R"(member "at": expected a date-time text but got a number)"},
        {"list as object", minimalWith("tags", "{}"),
            prefix + R"(member "tags": expected a list but got object)"},
        {"null list element", minimalWith("tags", R"(["a",null])"),
            prefix + R"(member "tags": null list element at index 1)"},
        {"wrong list element", minimalWith("tags", R"(["a",2])"),
            prefix + R"(member "tags": list element 1: expected a string but got a number)"},
        {"missing required nested record",
            R"({"name":"n","count":1,"enabled":false,"at":"2024-01-01"})",
            prefix
                + R"(Tried to build class "Sample" but nested builder for field "main" threw: )"
                  R"(Tried to construct class "Item" with null for non-nullable field "id".)"},
        {"nested record as text", minimalWith("main", R"("m")"),
            prefix
                + R"(member "main": Deserializing to 'Item' failed due to: expected an object but got string)"},
        {"wrong member in a nested record", minimalWith("spare", R"({"id":"s","size":"7"})"),
            prefix
                + R"(member "spare": Deserializing to 'Item' failed due to: member "size": expected a whole number but got string)"},
        {"record in a list", minimalWith("items", R"([{"id":"a"},{"size":1}])"),
            prefix
                + R"(member "items": list element 1: Deserializing to 'Item' failed due to: )"
                  R"(Tried to construct class "Item" with null for non-nullable field "id".)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(readFailureOf(c.text), c.failure);
    }
}

// These texts have the right JSON type and fail later, in date parsing. A number in the same
// member is stopped earlier and gets the wrapped registry message.
TEST(RecordJson, PassesTheDateParserFailureUnwrapped)
{
    EXPECT_THROW(readSample(minimalWith("at", R"("yesterday")")), core::TimeFormatError);
    // February 30 does not exist even in the leap year 2024, so the day is checked against its
    // month.
    EXPECT_THROW(
        readSample(minimalWith("seen", R"("2024-02-30T00:00:00Z")")), core::TimeFormatError);
    // The offset +2 lacks the two-digit hour and the minutes of a form such as +02:00.
    EXPECT_THROW(
        readSample(minimalWith("seen", R"("2024-02-29T21:00:00+2")")), core::TimeFormatError);
}

TEST(RecordJson, ReadsDateTimesWithOffsetsAsTheSameUtcInstant)
{
    // An offset of -02:00 means two hours behind UTC, so 23:00:00.5 on February 29 becomes
    // 01:00:00.5 on March 1, crossing the leap day.
    const auto sample = readSample(minimalWith("at", R"("2024-02-29T23:00:00.5-02:00")"));
    EXPECT_EQ(sample.at.toIso8601(), "2024-03-01T01:00:00.500Z");
    // The offset is used up in reading: writing gives the UTC form and not the text that came in.
    EXPECT_EQ(testRegistry().serialize(sample)["at"], "2024-03-01T01:00:00.500Z");
}

TEST(RecordJson, ReadsADateTimeWithoutZoneAsLocalTime)
{
    // Three hours ahead of UTC, and a zone with summer time (one hour ahead, two in summer).
    const struct
    {
        // A POSIX zone string, where the sign is the reverse of the usual one: UTC-3 is three
        // hours ahead of UTC, so 23:00 local time is 20:00 UTC. M3.5.0 means the last Sunday of
        // March, which is March 31 in 2024. On that day 01:59:59 is still one hour ahead and gives
        // 00:59:59 UTC, while 03:00:00 is two hours ahead and gives 01:00:00 UTC, one second
        // later.
        const char *zone;
        const char *text;
        const char *utc;
    } cases[] = {
        {"UTC-3", "2024-02-29T23:00:00", "2024-02-29T20:00:00.000Z"},
        {"UTC-3", "2024-03-01 01:30:00.25", "2024-02-29T22:30:00.250Z"},
        {"UTC-3", "2024-02-29", "2024-02-28T21:00:00.000Z"},
        {"UTC-3", "2024-02-29T23:00:00Z", "2024-02-29T23:00:00.000Z"},
        {"UTC-3", "2024-02-29T23:00:00-02:00", "2024-03-01T01:00:00.000Z"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", "2024-01-15T12:00:00", "2024-01-15T11:00:00.000Z"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", "2024-07-15T12:00:00", "2024-07-15T10:00:00.000Z"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", "2024-03-31T01:59:59", "2024-03-31T00:59:59.000Z"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", "2024-03-31T03:00:00", "2024-03-31T01:00:00.000Z"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " " + c.text);
        // Has to be set before the read, because the local time is turned into UTC while reading.
        // It lives for one turn of the loop, so each row gets its own zone.
        const testing_support::LocalZone zone(c.zone);
        const auto sample = readSample(minimalWith("at", "\"" + std::string(c.text) + "\""));
        EXPECT_EQ(sample.at.toIso8601(), c.utc);
        // The calendar date keeps the day as written.
        EXPECT_EQ(standardSerializers().deserialize<Date>(Json("2024-02-29T23:00:00")),
            (Date {2024, 2, 29}));
    }
}

namespace {

// Calls fn on every value inside json (objects and arrays included), with a way to replace it.
void forEachValue(Json &json, const std::function<void(Json &)> &fn)
{
    // The function runs before the children are visited, so if it replaces a value, the walk goes
    // on into the replacement and not into the old content.
    fn(json);
    if (json.is_structured()) {
        for (auto &child : json)
            forEachValue(child, fn);
    }
}

} // namespace

// The full sample holds 34 values, counting the root, objects and lists, and each is replaced by
// 13 others in turn, which makes 442 reads.
TEST(RecordJson, AnyMangledValueIsATypedFailureNeverACrash)
{
    const Json original = testRegistry().serialize(api::test::fullSample());
    // Covers each JSON kind along with awkward members of it: empty text and containers, a list
    // holding null, a nested list, a number far beyond integers, and 2^64 - 1, which fits an
    // unsigned 64-bit integer but not a signed one.
    const Json replacements[]
        = {nullptr, 0, -1, 1.5, 1e300, "", "x", true, Json::array(), Json::object(),
            Json::array({nullptr}), Json::parse("[[]]"), Json::parse("18446744073709551615")};
    std::size_t positions = 0;
    // The walk needs a value it may change, so positions are counted on a copy and the original
    // stays constant.
    Json counted = original;
    forEachValue(counted, [&](Json &) { ++positions; });
    int read = 0;
    int refused = 0;
    for (std::size_t position = 0; position < positions; ++position) {
        for (const auto &replacement : replacements) {
            // Starts from a fresh copy each time, so exactly one value differs from a record that
            // reads.
            Json mangled = original;
            std::size_t at = 0;
            // Positions are numbered in walk order. A structured replacement adds further visits,
            // but the counter is already past the target by then, so the replacement happens once.
            forEachValue(mangled, [&](Json &value) {
                if (at++ == position)
                    value = replacement;
            });
            try {
                // Only the typed failure is caught below. Another exception leaves the loop and
                // fails the test.
                testRegistry().deserialize<Sample>(mangled);
                ++read;
            } catch (const core::FormatError &) {
                ++refused;
            }
        }
    }
    // Both outcomes must occur, or the loop would prove little: a null note still reads, while
    // text in place of the whole record is refused.
    EXPECT_GT(read, 0);
    EXPECT_GT(refused, 0);
}
