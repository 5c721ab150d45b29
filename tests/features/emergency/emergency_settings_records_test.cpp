/*
 * Checks the value types of the alert settings against fixed vectors and against input they must
 * refuse. Targets, contexts and instructions judge their input on construction, so the tables hold
 * lambdas that build one object, and refusal() turns the thrown format error into a message to
 * compare. Envelopes are different: they can be built with bad parts, and withinBounds() answers
 * whether the whole is acceptable. The expected texts and the digest come from the settings
 * vectors, while the account and device ids come from the keys fixture.
 */
#include "emergency_keys_fixture.h"
#include "emergency_settings_vectors.h"
#include "features/emergency/domain/emergency_failure.h"
#include "features/emergency/domain/emergency_settings_records.h"

#include <functional>
#include <gtest/gtest.h>

namespace emergency {
namespace {

using namespace testing;
namespace v = settings_vectors;

// The message of the format error `make` throws, empty when it throws none.
std::string refusal(const std::function<void()> &make)
{
    // Only the format error is caught. Another exception type escapes to the test framework and
    // fails the test, so it can't pass for a refusal.
    try {
        make();
    } catch (const EmergencyFormatError &e) {
        return e.message();
    }
    return {};
}

// The consent id is fixed, so two targets made here differ only in what the caller passes.
EmergencyTarget target(const std::string &recipient, std::int64_t version = 1)
{
    return {recipient, v::kConsent1, version};
}

TEST(EmergencySettingsContext, WritesTheSignedContextByteForByte)
{
    // The order of the two recipients matters here, because the comparison is on the exact text
    // and the vector lists them in this order.
    const EmergencySettingsContext context(kAccount,
        {EmergencyTarget(v::kRecipient1, v::kConsent1, 4),
            EmergencyTarget(v::kRecipient2, v::kConsent2, 1)},
        3, kDevice, 2);
    EXPECT_EQ(context.jsonText(), v::kContext);
    EXPECT_EQ(EmergencySettingsContext(kAccount, {}, 1, kDevice, 1).jsonText(), v::kEmptyContext);
}

TEST(EmergencySettingsContext, RefusesRecordsThatBreakTheFormat)
{
    const std::string badId = "Неверный идентификатор настроек тревоги.";
    const std::string badContext = "Неверный контекст настроек тревоги.";
    // The account id of the vectors in upper case: the same digits, so only the letter case can be
    // the reason for the refusal.
    const std::string upper = "0F1E2D3C-4B5A-4978-8796-A5B4C3D2E1F0";
    const struct
    {
        const char *why;
        std::function<void()> make;
        std::string message;
    } cases[] = {
        {"recipient id in upper case", [&] { EmergencyTarget(upper, v::kConsent1, 1); }, badId},
        {"all-zero consent id",
            [] { EmergencyTarget(v::kRecipient1, "00000000-0000-0000-0000-000000000000", 1); },
            badId},
        // The identifiers are judged before the version.
        {"bad id and bad version", [&] { EmergencyTarget(upper, v::kConsent1, 0); }, badId},
        {"key version 0", [] { EmergencyTarget(v::kRecipient1, v::kConsent1, 0); },
            "Неверная версия ключа."},
        {"account id not an identifier",
            [] { EmergencySettingsContext("account", {}, 1, kDevice, 1); }, badId},
        {"revision 0", [] { EmergencySettingsContext(kAccount, {}, 0, kDevice, 1); }, badContext},
        {"signer serial 0", [] { EmergencySettingsContext(kAccount, {}, 1, kDevice, 0); },
            badContext},
        {"the account itself as recipient",
            [] { EmergencySettingsContext(kAccount, {target(kAccount)}, 1, kDevice, 1); },
            badContext},
        {"one recipient twice, other key versions",
            [] {
                // The two targets differ in key version, 1 and 2, so comparing whole targets would
                // miss the repeat. The recipient id alone decides.
                EmergencySettingsContext(kAccount,
                    {target(v::kRecipient1, 1), target(v::kRecipient1, 2)}, 1, kDevice, 1);
            },
            badContext},
        {"valid",
            [] { EmergencySettingsContext(kAccount, {target(v::kRecipient1)}, 1, kDevice, 1); },
            ""},
    };
    // The last row expects an empty message, which shows that the contexts above fail for their
    // one changed part and not for the shared arguments.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(refusal(c.make), c.message);
    }
}

TEST(EmergencyInstruction, CountsUtf16UnitsAndRefusesBrokenText)
{
    // One message serves both reasons, too long and malformed, so the table only needs to say
    // whether a text is accepted.
    const std::string badText
        = "Инструкция должна содержать до 8000 единиц UTF-16 без повреждённых символов.";
    std::string pairs;
    // 4000 characters of 2 units reach exactly 8000 units, though they take 16000 bytes in UTF-8.
    // One more letter makes 8001.
    for (int i = 0; i < 4000; ++i)
        pairs += "\xf0\x9f\x98\x80"; // one pair = two units
    const struct
    {
        const char *why;
        std::string text;
        bool accepted;
    } cases[] = {
        {"empty", "", true},
        {"8000 units", std::string(8000, 'a'), true},
        {"8001 units", std::string(8001, 'a'), false},
        {"8000 Cyrillic letters (16000 bytes)",
            [] {
                // Each letter takes two bytes but one UTF-16 unit, so a limit counted in bytes
                // would wrongly refuse this text.
                std::string s;
                for (int i = 0; i < 8000; ++i)
                    s += "ж";
                return s;
            }(),
            true},
        {"4000 surrogate pairs", pairs, true},
        {"4000 pairs and one letter", pairs + "a", false},
        {"an encoded lone surrogate", "a\xed\xa0\x80", false},
        {"a cut multi-byte character", "a\xd0", false},
        {"an overlong slash", "\xc0\xaf", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        const auto message = refusal([&] { EmergencyInstruction(target(v::kRecipient1), c.text); });
        EXPECT_EQ(message, c.accepted ? "" : badText);
    }
}

TEST(EmergencySettingsEnvelope, DigestTiesTheObservationToTheExactTexts)
{
    // The same context, ciphertext, manifest and signature as in the vectors. The digest must
    // match the one computed outside this code.
    const EmergencySettingsEnvelope envelope {
        EmergencySettingsContext(kAccount,
            {EmergencyTarget(v::kRecipient1, v::kConsent1, 4),
                EmergencyTarget(v::kRecipient2, v::kConsent2, 1)},
            3, kDevice, 2),
        v::kCiphertext, v::kManifest, v::kSignature};
    EXPECT_EQ(envelope.digest(), v::kDigest);
    EXPECT_TRUE(envelope.withinBounds());

    // Only the signature changes, and it keeps its length of 64 bytes, so the new digest shows
    // that the signature is covered too.
    auto other = envelope;
    other.signature = b64(filled(9, 64));
    EXPECT_NE(other.digest(), envelope.digest());
    EXPECT_FALSE(other.same(envelope));
}

TEST(EmergencySettingsEnvelope, BoundsRefuseOversizedOrNonCanonicalTexts)
{
    const EmergencySettingsContext context(kAccount, {}, 1, kDevice, 1);
    // The ids count up from 00000001 to 000001f5 (501) and must differ, since a repeated recipient
    // would make the context constructor throw before withinBounds() is reached. The constructor
    // itself accepts 501 targets; the envelope's bounds refuse them.
    std::vector<EmergencyTarget> many;
    for (int i = 0; i < 501; ++i) {
        // 36 characters of the identifier and the terminating zero.
        char id[37];
        std::snprintf(id, sizeof id, "%08x-0000-4000-8000-000000000001", i + 1);
        many.emplace_back(id, v::kConsent1, 1);
    }
    // "ab" encodes to "YWI=", and the first three characters drop the padding. The bytes are still
    // clear, but the text is not the canonical form.
    const std::string manifestPadless = b64(std::string("ab")).substr(0, 3);
    // The first row is the accepted baseline: a blob of 40 bytes, a manifest of one byte and a
    // signature of 64. Each later row changes one part of it, so a wrong result points to that
    // part.
    const struct
    {
        const char *why;
        EmergencySettingsEnvelope envelope;
        bool within;
    } cases[] = {
        {"smallest", {context, b64(filled(1, 40)), b64(std::string("[")), b64(filled(2, 64))},
            true},
        {"blob of 39 bytes",
            {context, b64(filled(1, 39)), b64(std::string("[")), b64(filled(2, 64))}, false},
        {"signature of 63 bytes",
            {context, b64(filled(1, 40)), b64(std::string("[")), b64(filled(2, 63))}, false},
        {"manifest without padding",
            {context, b64(filled(1, 40)), manifestPadless, b64(filled(2, 64))}, false},
        {"empty manifest", {context, b64(filled(1, 40)), "", b64(filled(2, 64))}, false},
        {"manifest over 131072 bytes",
            {context, b64(filled(1, 40)), b64(filled('a', 131'073)), b64(filled(2, 64))}, false},
        {"501 recipients",
            {EmergencySettingsContext(kAccount, many, 1, kDevice, 1), b64(filled(1, 40)),
                b64(std::string("[")), b64(filled(2, 64))},
            false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(c.envelope.withinBounds(), c.within);
    }
}

} // namespace
} // namespace emergency
