/*
 * Checks how StoredAccount is read from JSON and written back. The tests start from one valid
 * record, change or remove single keys in copies of it, and pass the result to fromJson, which
 * either gives an account or throws a FormatError whose detail names the broken rule. Accepted
 * records are compared by field or by their exact text.
 */
#include "core/encoding/base64.h"
#include "core/failure/failure.h"
#include "features/accounts/domain/account_format.h"
#include "features/accounts/domain/stored_account.h"

#include <gtest/gtest.h>

using accounts::AccountPhase;
using accounts::StoredAccount;
using nlohmann::json;
namespace format = accounts::format;

namespace {

const char *const kId = "3f0c1a52-9b8e-4c1d-a2f3-0e4b5c6d7e8f";
// Base64 of 32 bytes takes 44 characters, the last of which is padding. The damaged secrets below
// are variations of this text.
const char *const kSecret = "AAUIAtANDqtOTPzRFC1OWrPPAwXKESOQNOeeKrhjHt1=";

// A complete active record of version 2. Each call builds a new one, so no test sees another's
// changes.
json record()
{
    return json {{"version", 2}, {"phase", "active"}, {"id", kId}, {"nickname", "alice"},
        {"displayName", "Алиса"}, {"deviceSecret", kSecret},
        {"createdAt", "2024-02-29T23:00:00.000Z"}};
}

// The base is taken by value, so the caller's record stays as it was and calls can be nested. A
// key that is not there yet is added.
json with(json base, const char *key, json value)
{
    base[key] = std::move(value);
    return base;
}

json without(json base, const char *key)
{
    base.erase(key);
    return base;
}

// The detail of the FormatError that reading gives, or "" when it reads.
std::string readError(const json &value)
{
    // Only FormatError is caught. If a type error of the JSON library escaped from fromJson, the
    // test would fail instead of counting it as a proper refusal.
    try {
        StoredAccount::fromJson(value);
        return "";
    } catch (const core::FormatError &e) {
        return e.detail();
    }
}

} // namespace

TEST(StoredAccount, WritesTheRecordInItsOrderAndReadsItBack)
{
    const auto account = StoredAccount::fromJson(record());
    // The comparison covers the order of keys too. The input is a plain nlohmann::json, which
    // sorts its keys, so the order seen here comes from the writer alone. Cyrillic letters are
    // written as they are, without escapes.
    EXPECT_EQ(account.toJsonText(),
        std::string(R"({"version":2,"phase":"active","id":")") + kId
            + R"(","nickname":"alice","displayName":"Алиса","deviceSecret":")" + kSecret
            + R"(","createdAt":"2024-02-29T23:00:00.000Z"})");
    EXPECT_EQ(StoredAccount::fromJson(json::parse(account.toJsonText())), account);

    const auto pending = StoredAccount::pending("bob", std::nullopt);
    EXPECT_EQ(pending.phase, AccountPhase::Pending);
    EXPECT_EQ(pending.toJson()["createdAt"], nullptr);
    EXPECT_EQ(pending.toJson()["displayName"], nullptr);
    EXPECT_EQ(StoredAccount::fromJson(json::parse(pending.toJsonText())), pending);
    // Two pending accounts with the same nickname still get their own id and secret.
    EXPECT_NE(StoredAccount::pending("bob", std::nullopt).id, pending.id);
    // Compared inside EXPECT_FALSE, so a failure prints the expression and not the secrets.
    EXPECT_FALSE(StoredAccount::pending("bob", std::nullopt).deviceSecret == pending.deviceSecret);
    EXPECT_EQ(core::base64::decode(pending.deviceSecret.text())->size(), 32u);
}

// toString gives the phase and nothing else, which lets it go into a log without identifying the
// account.
TEST(StoredAccount, TextFormNeverShowsIdNicknameOrSecret)
{
    const auto account = StoredAccount::fromJson(record());
    EXPECT_EQ(account.toString(), "StoredAccount(phase: active)");
    EXPECT_EQ(StoredAccount::pending("bob", "Bob").toString(), "StoredAccount(phase: pending)");
}

TEST(StoredAccount, RefusesDamagedRecordsWithTheirFormatErrors)
{
    // A valid pending record: this phase requires createdAt to be null, so both keys change
    // together.
    const auto pending = with(with(record(), "phase", "pending"), "createdAt", nullptr);
    // Each row names the first rule it breaks. Version and phase belong together: with both absent
    // a record is legacy, with only one of them it is refused, and the error tells which one was
    // wrong. A value of the wrong JSON type is a field error, while text that is not a time, or a
    // time that does not fit the phase, is a timestamp error.
    const struct
    {
        const char *why;
        json value;
        // A secret fails in two ways. With 43 characters it is a field error, since the length is
        // wrong. The other three have 44 characters and fail in decoding: 33 bytes without padding
        // also fill 44 characters, so length alone would let them in. In the last one the final
        // digit 8 became 9, which sets a spare bit that a lenient decoder would ignore, giving one
        // secret two spellings.
        std::string error;
    } cases[] = {
        {"an array", json::array({record()}), format::kInvalidAccount},
        {"a text", json("account"), format::kInvalidAccount},
        {"version 2 without phase", without(record(), "phase"), format::kInvalidPhase},
        {"phase without version", without(record(), "version"), format::kUnknownVersion},
        {"version 3", with(record(), "version", 3), format::kUnknownVersion},
        {"version \"2\"", with(record(), "version", "2"), format::kUnknownVersion},
        {"version 2.5", with(record(), "version", 2.5), format::kUnknownVersion},
        {"an unknown phase", with(record(), "phase", "frozen"), format::kInvalidPhase},
        {"no id", without(record(), "id"), format::kInvalidFields},
        {"an upper-case id", with(record(), "id", "3F0C1A52-9B8E-4C1D-A2F3-0E4B5C6D7E8F"),
            format::kInvalidFields},
        {"the all-zero id", with(record(), "id", "00000000-0000-0000-0000-000000000000"),
            format::kInvalidFields},
        {"the all-f id", with(record(), "id", "ffffffff-ffff-ffff-ffff-ffffffffffff"),
            format::kInvalidFields},
        {"a version-1 id", with(record(), "id", "3f0c1a52-9b8e-1c1d-a2f3-0e4b5c6d7e8f"),
            format::kInvalidFields},
        {"a numeric nickname", with(record(), "nickname", 7), format::kInvalidFields},
        {"a nickname with a line feed", with(record(), "nickname", "alice\n"),
            format::kInvalidFields},
        {"a display name with a control", with(record(), "displayName", "A\u0007"),
            format::kInvalidFields},
        {"a numeric display name", with(record(), "displayName", 5), format::kInvalidFields},
        {"a secret of 43 characters",
            with(record(), "deviceSecret", std::string(kSecret).substr(1)), format::kInvalidFields},
        {"a secret that is not Base64", with(record(), "deviceSecret", std::string(44, '*')),
            "device secret: expected Base64 of 32 bytes"},
        {"a secret of 33 bytes without padding",
            with(record(), "deviceSecret", "AANCHuHRBdwMWTyNGV5FImUXTkXKLWTRILvdCajaDi0y"),
            "device secret: expected Base64 of 32 bytes"},
        {"a secret whose padding bits are set",
            with(record(), "deviceSecret", "AAPIHaMVRlaXKEnGOF6BSpCCZqRGOIPZGBceBvtlCe3="),
            "device secret: expected Base64 of 32 bytes"},
        {"a numeric creation time", with(record(), "createdAt", 1700000000),
            format::kInvalidFields},
        {"active without a time", without(record(), "createdAt"), format::kInvalidTimestamp},
        {"active with a time that is not one", with(record(), "createdAt", "yesterday"),
            format::kInvalidTimestamp},
        {"pending with a time, even a bad one", with(pending, "createdAt", "not a date"),
            format::kInvalidTimestamp},
        {"a legacy record without a time",
            without(without(without(record(), "version"), "phase"), "createdAt"),
            format::kInvalidTimestamp},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(readError(c.value), c.error);
    }
}

TEST(StoredAccount, ReadsLegacyPendingAndUnknownKeys)
{
    // Without version and phase the record counts as legacy, and its creation time makes it
    // active.
    const auto legacy = StoredAccount::fromJson(without(without(record(), "version"), "phase"));
    EXPECT_EQ(legacy.phase, AccountPhase::Active);

    // An unknown key is ignored, so a record with additional data still loads.
    const auto pending = StoredAccount::fromJson(
        with(with(with(record(), "phase", "pending"), "createdAt", nullptr), "extra", true));
    EXPECT_EQ(pending.phase, AccountPhase::Pending);
    EXPECT_EQ(pending.createdAt, std::nullopt);

    // A missing displayName reads the same as null. The nickname ends in an underscore, which the
    // rule for new names refuses, so reading has to use the looser rule for stored ones.
    const auto older
        = StoredAccount::fromJson(with(without(record(), "displayName"), "nickname", "old_name_"));
    EXPECT_EQ(older.nickname, "old_name_") << "names of the older rule still load";
    EXPECT_EQ(older.displayName, std::nullopt);

    // 02:00 on 1 March at +03:00 is 23:00 UTC on the day before, which is 29 February in the leap
    // year 2024. The zone is turned into UTC and not kept.
    const auto zoned
        = StoredAccount::fromJson(with(record(), "createdAt", "2024-03-01T02:00:00+03:00"));
    EXPECT_EQ(zoned.createdAt->toIso8601(), "2024-02-29T23:00:00.000Z");
}
