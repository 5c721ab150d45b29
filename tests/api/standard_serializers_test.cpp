/*
 * Checks the shared serializer registry from outside: which types it holds, how server answers
 * turn into records, and how records and dates turn back into text. Most cases go through two
 * small helpers, one returning the record read and the other the failure message, so whole
 * messages can be compared. Registries built on the spot show the errors for a doubled or missing
 * type. The expected texts are exact, so a change in key order, wording or defaults shows up here.
 */
#include "api/model/api_error.h"
#include "api/model/health_response.h"
#include "api/model/record_text.h"
#include "api/model/register_user.h"
#include "api/serializer_registry.h"
#include "test_records.h"

#include <gtest/gtest.h>

using namespace api;

namespace {

template <class T> T read(const char *text)
{
    return standardSerializers().deserialize<T>(Json::parse(text));
}

// Returns the message of a SerializationFailure, or "(read)" when reading succeeds, so an
// unexpected success appears as a plain text mismatch. Any other exception passes through and
// fails the test.
template <class T> std::string failureOf(const char *text)
{
    try {
        read<T>(text);
    } catch (const SerializationFailure &e) {
        return e.what();
    }
    return "(read)";
}

} // namespace

TEST(StandardSerializers, KnowsEveryRecordOnceAndTheDate)
{
    const auto names = standardSerializers().names();
    for (const char *name : {"HealthResponse", "ApiError", "ApiValidationError",
             "RegisterUserResponse", "RegisteredAccount", "RegistrationErrors", "Date"}) {
        SCOPED_TRACE(name);
        // A count of exactly one catches both a type left out and a name listed twice.
        EXPECT_EQ(std::count(names.begin(), names.end(), name), 1);
    }
    EXPECT_EQ(&serializers(), &standardSerializers());
}

TEST(StandardSerializers, RefusesTypesItDoesNotHold)
{
    EXPECT_THROW(standardSerializers().serialize(api::test::fullSample()), SerializationFailure);
    // The array is empty, so no element could be at fault: the type alone is enough for the
    // refusal.
    EXPECT_THROW(standardSerializers().deserialize<std::vector<api::test::Item>>(Json::array()),
        SerializationFailure);

    SerializerRegistry twice;
    twice.add<ApiError>();
    EXPECT_THROW(twice.add<ApiError>(), std::logic_error);

    // Adding RegisterUserResponse before the types it refers to is allowed. The gap is reported
    // only by checkComplete, so a registry must be checked after its last add.
    SerializerRegistry incomplete;
    incomplete.add<RegisterUserResponse>();
    incomplete.add<RegisteredAccount>();
    EXPECT_THROW(incomplete.checkComplete(), std::logic_error) << "RegistrationErrors is missing";
}

TEST(StandardSerializers, ReadsRegistrationAnswersAsTheServerSendsThem)
{
    const auto okOnly = read<RegisterUserResponse>(R"({"ok":true})");
    EXPECT_TRUE(okOnly.ok);
    EXPECT_FALSE(okOnly.account.has_value());
    EXPECT_FALSE(okOnly.errors.has_value());

    // A null account reads as absent, but an empty errors object is present with every flag false.
    // The two must not be confused.
    const auto emptyErrors
        = read<RegisterUserResponse>(R"({"ok":false,"account":null,"errors":{}})");
    ASSERT_TRUE(emptyErrors.errors.has_value());
    EXPECT_EQ(*emptyErrors.errors, RegistrationErrors {});
    EXPECT_EQ(standardSerializers().serialize(*emptyErrors.errors).dump(),
        R"({"invalidAccountId":false,"invalidNickname":false,"invalidDisplayName":false,)"
        R"("invalidDeviceSecret":false,"invalidDeviceName":false,"invalidPlatform":false,)"
        R"("nicknameTaken":false,"attemptConflict":false,"nicknameReserved":false})");
    // The text is compared whole, so key order matters: account, errors, ok, although the input
    // began with ok. The absent account is written as null, not dropped.
    EXPECT_EQ(standardSerializers().serialize(emptyErrors).dump(),
        R"({"account":null,"errors":{"invalidAccountId":false,"invalidNickname":false,)"
        R"("invalidDisplayName":false,"invalidDeviceSecret":false,"invalidDeviceName":false,)"
        R"("invalidPlatform":false,"nicknameTaken":false,"attemptConflict":false,)"
        R"("nicknameReserved":false},"ok":false})");

    const auto taken
        = read<RegisterUserResponse>(R"({"ok":false,"errors":{"nicknameTaken":true}})");
    // Only nicknameTaken is set, so equality also proves that the flags missing from the JSON read
    // as false.
    EXPECT_EQ(taken.errors, make<RegistrationErrors>([](RegistrationErrorsBuilder &b) {
        b.set(&RegistrationErrors::nicknameTaken, true);
    }));

    const auto registered = read<RegisterUserResponse>(
        R"({"ok":true,"account":{"id":"0b7e5c8e-6a47-4d7f-9f59-1f2f1f9e2a10","nickname":"ёж",)"
        R"("displayName":null,"createdAt":"2024-02-29T21:00:00+03:00"}})");
    ASSERT_TRUE(registered.account.has_value());
    // 21:00 at offset +03:00 is 18:00 UTC; the time is written back in UTC with three digits of
    // milliseconds.
    EXPECT_EQ(registered.account->createdAt.toIso8601(), "2024-02-29T18:00:00.000Z");
    EXPECT_FALSE(registered.account->displayName.has_value());

    // The account lacks createdAt. The message nests: the outer part names the member "account",
    // the inner one the record and field that failed. The null displayName is accepted and not
    // mentioned.
    EXPECT_EQ(failureOf<RegisterUserResponse>(
                  R"({"ok":true,"account":{"id":"a","nickname":"n","displayName":null}})"),
        "Deserializing to 'RegisterUserResponse' failed due to: member \"account\": "
        "Deserializing to 'RegisteredAccount' failed due to: Tried to construct class "
        "\"RegisteredAccount\" with null for non-nullable field \"createdAt\".");
}

TEST(StandardSerializers, ReadsErrorAndHealthBodies)
{
    // A null and an absent required field must give the same message.
    const char *missingStatus
        = "Deserializing to 'HealthResponse' failed due to: Tried to construct "
          "class \"HealthResponse\" with null for non-nullable field \"status\".";
    EXPECT_EQ(failureOf<HealthResponse>(R"({"status":null})"), missingStatus);
    EXPECT_EQ(failureOf<HealthResponse>("{}"), missingStatus);
    EXPECT_EQ(read<HealthResponse>(R"({"status":"ok"})").status, "ok");

    EXPECT_EQ(
        read<ApiValidationError>(R"({"code":"invalid"})"), (ApiValidationError {"invalid", {}}));
    EXPECT_EQ(read<ApiValidationError>(R"({"code":"invalid","fields":null})"),
        (ApiValidationError {"invalid", {}}));
    EXPECT_EQ(read<ApiValidationError>(R"({"code":"invalid","fields":["nickname"]})").fields,
        std::vector<std::string> {"nickname"});

    // A list of a registered record can be read without a registration of its own in this test,
    // and the unknown key "more" is ignored.
    const auto errors = read<std::vector<ApiError>>(R"([{"code":"a"},{"code":"b","more":1}])");
    EXPECT_EQ(errors, (std::vector<ApiError> {{"a"}, {"b"}}));
    EXPECT_EQ(toText(errors[0]), "ApiError {\n  code=a,\n}");
}

// The year is written as it stands, be it three digits, five or negative, while month and day are
// padded to two. The serializer must give the same text as toText.
TEST(Date, WritesYearWithoutPaddingAndTwoDigitMonthAndDay)
{
    const struct
    {
        Date date;
        const char *text;
    } cases[] = {
        {{987, 3, 4}, "987-03-04"},
        {{2024, 12, 31}, "2024-12-31"},
        {{12345, 1, 2}, "12345-01-02"},
        {{-5, 1, 1}, "-5-01-01"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.date.toText(), c.text);
        EXPECT_EQ(standardSerializers().serialize(c.date), c.text);
    }
}

// With an offset, the date is taken after conversion to UTC: 23:00 at -02:00 on 29 February is
// 01:00 on 1 March, and 01:00 at +03:00 on 1 March is 22:00 on 29 February. Without one, the
// written date stands.
TEST(Date, ReadsTheWrittenDateWithoutZoneAndTheUtcDateWithOne)
{
    const struct
    {
        const char *text;
        Date date;
    } cases[] = {
        {"2024-02-29T23:00:00-02:00", {2024, 3, 1}},
        {"2024-02-29T23:00:00", {2024, 2, 29}},
        {"2024-02-29", {2024, 2, 29}},
        {"2024-03-01T01:00:00+03:00", {2024, 2, 29}},
        {"0987-03-04", {987, 3, 4}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(standardSerializers().deserialize<Date>(Json(c.text)), c.date);
    }
    // An impossible day is refused, not rolled over into March, and arrives as a TimeFormatError.
    // A JSON number fails earlier, as the wrong type, with SerializationFailure.
    EXPECT_THROW(
        standardSerializers().deserialize<Date>(Json("2024-02-30")), core::TimeFormatError);
    EXPECT_THROW(standardSerializers().deserialize<Date>(Json(20240229)), SerializationFailure);
}

TEST(Date, ComparesByYearThenMonthThenDayAndHashesByExclusiveOr)
{
    EXPECT_LT((Date {2023, 12, 31}), (Date {2024, 1, 1}));
    EXPECT_LT((Date {2024, 1, 31}), (Date {2024, 2, 1}));
    EXPECT_EQ((Date {2024, 2, 29}), (Date {2024, 2, 29}));
    const std::hash<std::int64_t> h;
    // Exclusive or ignores order, so 2024-02-03 and 2024-03-02 share a hash. That is allowed,
    // since equality still tells them apart.
    EXPECT_EQ(std::hash<Date> {}(Date {2024, 2, 29}), h(2024) ^ h(2) ^ h(29));
}
