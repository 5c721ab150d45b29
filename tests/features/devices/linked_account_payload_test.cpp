/*
 * Pins the JSON that hands an account over to a newly linked device, and what the receiving side
 * accepts. The tests build a payload from a fixed account, change single members of the JSON and
 * decode it with a device secret that the receiver supplies, because the payload carries none. A
 * refusal is compared by its text, which ties each broken member to one of three messages.
 * Emergency keys are bound to an account id, so the fixture they come from and the payload have to
 * use the same one.
 */
#include "core/encoding/base64.h"
#include "emergency_keys_fixture.h"
#include "features/devices/domain/device_link_failure.h"
#include "features/devices/domain/linked_account_payload.h"
#include "features/emergency/domain/emergency_shared_keys.h"

#include <QString>
#include <functional>
#include <gtest/gtest.h>

using namespace devices;
using emergency::testing::kAccount;

namespace {

// 32 bytes encode to 43 characters and one "=", 44 in all. The tests cut this text at offsets 40
// to 43 to reach its last group, so those cuts depend on the key length.
const std::string kKeyText = core::base64::encode(std::vector<std::uint8_t>(32, 9));

// Each call draws a new device secret. The creation time has a +02:00 offset, so 09:05:00.250 here
// must come out as 07:05:00.250Z, both in the written payload and after decoding.
accounts::StoredAccount account()
{
    return {.id = kAccount,
        .nickname = "анна",
        .displayName = std::nullopt,
        .deviceSecret = accounts::DeviceSecret::generate(),
        .phase = accounts::AccountPhase::Active,
        .createdAt = core::UtcTime::parse("2025-03-01T09:05:00.250+02:00")};
}

// Tampering starts from what build itself writes, so a refusal can be put down to the one member a
// test changed. With null keys the payload has no emergencyKeys member at all, which is not the
// same as a member holding null.
nlohmann::json built(const emergency::EmergencySharedKeys *keys = nullptr)
{
    return nlohmann::json(
        LinkedAccountPayload::build(account(), std::vector<std::uint8_t>(32, 9), 3, true, keys));
}

// An accepted payload returns "(decoded)" and so fails the comparison with the expected text. Only
// DeviceLinkFailure is caught: a JSON or time parsing error that escaped decode would fail the
// test as an uncaught exception.
std::string refusal(const nlohmann::json &payload)
{
    try {
        LinkedAccountPayload::decode(payload, accounts::DeviceSecret::generate());
    } catch (const DeviceLinkFailure &e) {
        return e.message();
    }
    return "(decoded)";
}

} // namespace

// Compares the dumped text of build's own result, because order matters here. The built() helper
// would not do: nlohmann::json keeps its object members sorted by key.
TEST(LinkedAccountPayload, WritesTheMembersInTheirFixedOrder)
{
    EXPECT_EQ(
        LinkedAccountPayload::build(account(), std::vector<std::uint8_t>(32, 9), 3, true, nullptr)
            .dump(),
        R"({"version":1,"accountId":"0f1e2d3c-4b5a-4978-8796-a5b4c3d2e1f0","nickname":"анна",)"
        R"("displayName":null,"historyKey":")"
            + kKeyText
            + R"(","generation":3,"localPinRequired":true,"pinProtocolVersion":1,)"
              R"("createdAt":"2025-03-01T07:05:00.250Z"})");
    // Only the creation time is taken away, the phase stays Active. Without that time build throws
    // instead of returning a payload.
    auto pending = account();
    pending.createdAt.reset();
    EXPECT_THROW(
        LinkedAccountPayload::build(pending, std::vector<std::uint8_t>(32), 1, false, nullptr),
        std::invalid_argument);
}

TEST(LinkedAccountPayload, DecodesTheHandOverWithTheNewDevicesOwnSecret)
{
    // The same key object is written into the payload and later compared with the decoded one, so
    // the settings key is checked across the full round trip.
    const auto own = emergency::EmergencySharedKeys::fromOwn(*emergency::testing::material());
    const auto secret = accounts::DeviceSecret::generate();
    const auto payload = LinkedAccountPayload::decode(built(own.get()), secret);
    EXPECT_EQ(payload->account().id, kAccount);
    EXPECT_EQ(payload->account().nickname, "анна");
    EXPECT_EQ(payload->account().displayName, std::nullopt);
    EXPECT_TRUE(payload->account().deviceSecret == secret);
    EXPECT_TRUE(payload->account().isActive());
    EXPECT_EQ(payload->account().createdAt, core::UtcTime::parse("2025-03-01T07:05:00.250Z"));
    EXPECT_EQ(payload->generation(), 3);
    EXPECT_EQ(payload->pinProtocolVersion(), 1);
    EXPECT_TRUE(payload->historyKey() == core::SecretBytes(std::vector<std::uint8_t>(32, 9)));
    ASSERT_TRUE(payload->emergencyKeys());
    EXPECT_TRUE(payload->emergencyKeys()->settingsKey() == own->settingsKey());

    // After dispose the payload object can still be asked: the history key is empty, and the
    // emergency keys are still reachable but report themselves disposed.
    payload->dispose();
    EXPECT_TRUE(payload->historyKey().empty());
    EXPECT_TRUE(payload->emergencyKeys()->disposed());
}

// The history key is read as Base64 without the canonical-form test: stray bits in the last
// character do not change the key.
TEST(LinkedAccountPayload, ReadsTheHistoryKeyWithStrayPaddingBits)
{
    // The last group "CQk=" holds two bytes, so its third character uses only four of its six
    // bits. "k" is 36 (100100) and "l" is 37 (100101); they differ in an unused bit, and both
    // spellings decode to 9, 9.
    auto payload = built(nullptr);
    ASSERT_EQ(kKeyText.substr(40), "CQk=");
    payload["historyKey"] = kKeyText.substr(0, 42) + "l=";
    const auto decoded = LinkedAccountPayload::decode(payload, accounts::DeviceSecret::generate());
    EXPECT_TRUE(decoded->historyKey() == core::SecretBytes(std::vector<std::uint8_t>(32, 9)));
}

// The account id passes the identifier test in either case; the new device keeps it in lower
// case, as it stores, compares and names keys with it, and the emergency keys bound to it match.
TEST(LinkedAccountPayload, TakesAnUpperCaseAccountIdAndKeepsItInLowerCase)
{
    const auto own = emergency::EmergencySharedKeys::fromOwn(*emergency::testing::material());
    for (const bool withKeys : {false, true}) {
        SCOPED_TRACE(withKeys ? "with emergency keys" : "without emergency keys");
        auto payload = built(withKeys ? own.get() : nullptr);
        // Only the accountId member is raised to upper case. The id inside the emergency keys
        // stays as it was built, so with keys decode has to match two spellings of one id.
        payload["accountId"] = QString::fromStdString(kAccount).toUpper().toStdString();
        const auto decoded
            = LinkedAccountPayload::decode(payload, accounts::DeviceSecret::generate());
        EXPECT_EQ(decoded->account().id, kAccount);
        EXPECT_EQ(static_cast<bool>(decoded->emergencyKeys()), withKeys);
    }
}

TEST(LinkedAccountPayload, RefusesTamperedMembersWithTheirOwnText)
{
    const auto own = emergency::EmergencySharedKeys::fromOwn(*emergency::testing::material());
    // Every row gets its own freshly built payload, so a change in one row cannot reach another.
    const auto with = [](std::function<void(nlohmann::json &)> change,
                          const emergency::EmergencySharedKeys *keys = nullptr) {
        auto payload = built(keys);
        change(payload);
        return payload;
    };
    // This local hides the account() helper for the rest of the test; the payloads still reach the
    // helper through built().
    const std::string account = "Данные аккаунта повреждены.";
    const std::string historyKey = "Ключ истории повреждён.";
    const std::string emergencyKeys = "Аварийные ключи подключения повреждены.";
    // UINT64_MAX does not fit a signed 64-bit generation and must be refused, not wrapped to -1.
    // Most of the bad history keys keep the full 44 characters, for example 41 plus "===", so a
    // length check alone would miss them.
    const struct
    {
        const char *why;
        nlohmann::json payload;
        std::string text;
    } cases[] = {
        {"an array", nlohmann::json::array({1}), account},
        {"generation 0", with([](auto &p) { p["generation"] = 0; }), account},
        {"generation as text", with([](auto &p) { p["generation"] = "3"; }), account},
        {"generation past 64 bits", with([](auto &p) { p["generation"] = UINT64_MAX; }), account},
        {"a 31-byte history key", with([](auto &p) {
             // This is well-formed Base64 of the wrong length, which counts as damaged account
             // data. The history key text is for faults in the Base64 itself.
             p["historyKey"] = core::base64::encode(std::vector<std::uint8_t>(31));
         }),
            account},
        {"localPinRequired as text", with([](auto &p) { p["localPinRequired"] = "true"; }),
            account},
        {"pinProtocolVersion 2", with([](auto &p) { p["pinProtocolVersion"] = 2; }), account},
        {"no nickname", with([](auto &p) { p.erase("nickname"); }), account},
        {"displayName as a number", with([](auto &p) { p["displayName"] = 5; }), account},
        {"no displayName member", with([](auto &p) { p.erase("displayName"); }), account},
        {"createdAt not a time", with([](auto &p) { p["createdAt"] = "yesterday"; }), account},
        {"account id of version 9",
            with([](auto &p) { p["accountId"] = "0f1e2d3c-4b5a-9978-8796-a5b4c3d2e1f0"; }),
            account},
        {"account id of a foreign variant",
            with([](auto &p) { p["accountId"] = "0f1e2d3c-4b5a-4978-c796-a5b4c3d2e1f0"; }),
            account},
        {"all-zero account id",
            with([](auto &p) { p["accountId"] = "00000000-0000-0000-0000-000000000000"; }),
            account},
        // Ids the account store would refuse on the next start, after the link had stored them.
        {"account id of version 1",
            with([](auto &p) { p["accountId"] = "0f1e2d3c-4b5a-1978-8796-a5b4c3d2e1f0"; }),
            account},
        {"account id of version 8",
            with([](auto &p) { p["accountId"] = "0F1E2D3C-4B5A-8978-8796-A5B4C3D2E1F0"; }),
            account},
        {"all-f account id",
            with([](auto &p) { p["accountId"] = "ffffffff-ffff-ffff-ffff-ffffffffffff"; }),
            account},
        {"history key in the URL alphabet",
            with([](auto &p) { p["historyKey"] = std::string(43, '_') + "="; }), historyKey},
        {"history key without its padding",
            with([](auto &p) { p["historyKey"] = kKeyText.substr(0, 43); }), historyKey},
        {"history key with padding inside",
            with([](auto &p) { p["historyKey"] = "CQkJ=QkJ" + kKeyText.substr(8); }), historyKey},
        {"history key of three padding characters",
            with([](auto &p) { p["historyKey"] = kKeyText.substr(0, 41) + "==="; }), historyKey},
        {"history key with a line break", with([&](auto &p) { p["historyKey"] = kKeyText + "\n"; }),
            historyKey},
        {"emergency keys without the PIN protocol version",
            with([](auto &p) { p.erase("pinProtocolVersion"); }, own.get()), emergencyKeys},
        {"emergency keys of null", with([](auto &p) { p["emergencyKeys"] = nullptr; }),
            emergencyKeys},
        {"emergency keys of another account",
            with([](auto &p) { p["emergencyKeys"][1] = emergency::testing::kOtherAccount; },
                own.get()),
            emergencyKeys},
        {"emergency keys cut short", with([](auto &p) { p["emergencyKeys"].erase(5); }, own.get()),
            emergencyKeys},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(refusal(c.payload), c.text);
    }
}

// The PIN protocol version and the local-PIN flag may be absent or null, whereas displayName may
// be null but must be present. The version is optional only without emergency keys; with them, its
// absence is refused.
TEST(LinkedAccountPayload, LeavesTheOptionalMembersOptional)
{
    const struct
    {
        const char *why;
        std::function<void(nlohmann::json &)> change;
        std::optional<std::int64_t> version;
    } cases[] = {
        {"as written", [](auto &) {}, 1},
        {"no PIN protocol version", [](auto &p) { p.erase("pinProtocolVersion"); }, std::nullopt},
        {"PIN protocol version null", [](auto &p) { p["pinProtocolVersion"] = nullptr; },
            std::nullopt},
        {"no local-PIN flag", [](auto &p) { p.erase("localPinRequired"); }, 1},
        {"local-PIN flag null", [](auto &p) { p["localPinRequired"] = nullptr; }, 1},
        {"a display name", [](auto &p) { p["displayName"] = "Анна <b>"; }, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        auto payload = built();
        c.change(payload);
        const auto decoded
            = LinkedAccountPayload::decode(payload, accounts::DeviceSecret::generate());
        EXPECT_EQ(decoded->pinProtocolVersion(), c.version);
        EXPECT_FALSE(decoded->emergencyKeys());
    }
}
