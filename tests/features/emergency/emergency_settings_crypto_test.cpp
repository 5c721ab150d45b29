/*
 * Checks how settings envelopes are sealed and opened, first against stored vectors and then
 * against envelopes sealed during the test. A golden context and envelope are the common starting
 * point, and a helper turns an open call into its error text, so a table of damaged variants can
 * be compared with one expected message. The settings key filled(1) and the signing seed 3 belong
 * together with v::kSignerKey; other values stand for the wrong party. The tests share no mutable
 * state, so their order does not matter.
 */
#include "emergency_keys_fixture.h"
#include "emergency_settings_vectors.h"
#include "features/emergency/crypto/emergency_settings_crypto.h"
#include "features/emergency/domain/emergency_failure.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sodium.h>

namespace emergency {
namespace {

using namespace testing;
namespace v = settings_vectors;

// The tampering table expects this one text for bad signatures, wrong keys and malformed input
// alike, so the message does not tell a caller which check refused the envelope.
const std::string kInvalid = "Недействительные настройки тревоги.";

std::vector<std::uint8_t> bytes(const std::string &base64)
{
    // The decoded result is dereferenced unchecked, so the argument must be valid Base64. The
    // "####" case therefore goes into an envelope as raw text and not through this helper.
    return *core::base64::decode(base64);
}

std::string text(const std::vector<std::uint8_t> &b)
{
    return {b.begin(), b.end()};
}

EmergencySettingsContext goldenContext(std::int64_t revision = 3)
{
    // Only the revision varies. The order of the recipients and their key versions 4 and 1 must
    // stay as the vectors were sealed, because the context is bound to the blob as associated
    // data.
    return {kAccount,
        {EmergencyTarget(v::kRecipient1, v::kConsent1, 4),
            EmergencyTarget(v::kRecipient2, v::kConsent2, 1)},
        revision, kDevice, 2};
}

EmergencySettingsEnvelope golden()
{
    return {goldenContext(), v::kCiphertext, v::kManifest, v::kSignature};
}

core::SecretBytes signingKey(std::uint8_t seedValue)
{
    // The key pair follows from the seed alone, so seed 3 gives the same signer in each test and
    // its signatures match v::kSignerKey.
    const auto seed = filled(seedValue);
    std::array<std::uint8_t, 32> pk {};
    // libsodium's Ed25519 secret key takes 64 bytes, the 32-byte seed followed by the public key.
    // The separate pk is needed as an output of the call and is then dropped.
    core::SecretBytes sk(64);
    crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
    return sk;
}

// Returns the refusal text, or an empty string when the envelope opened. The defaults form a valid
// call, so a case overrides just the argument it is about. Exceptions of other types are not
// caught and fail the test.
std::string openFailure(const EmergencySettingsEnvelope &envelope, std::int64_t minimum = 0,
    const std::vector<std::uint8_t> &signer = bytes(v::kSignerKey),
    const std::vector<std::uint8_t> &settingsKey = filled(1), const std::string &account = kAccount)
{
    try {
        EmergencySettingsCrypto::instance()->open(account, settingsKey, envelope, minimum, signer);
    } catch (const EmergencyFormatError &e) {
        return e.message();
    }
    return {};
}

TEST(EmergencySettingsCrypto, OpensAnEnvelopeSealedOutsideThisCode)
{
    // The minimum of 3 equals the envelope's revision, which shows that the bound is inclusive.
    const auto instructions = EmergencySettingsCrypto::instance()->open(
        kAccount, filled(1), golden(), 3, bytes(v::kSignerKey));
    ASSERT_EQ(instructions.size(), 2u);
    EXPECT_EQ(instructions[0].target(), EmergencyTarget(v::kRecipient1, v::kConsent1, 4));
    EXPECT_EQ(instructions[0].text(), v::kText1);
    EXPECT_EQ(instructions[1].target(), EmergencyTarget(v::kRecipient2, v::kConsent2, 1));
    EXPECT_EQ(instructions[1].text(), v::kText2);
    // The manifest rebuilt from context and blob must equal the stored one byte for byte, or
    // signatures made elsewhere would stop verifying.
    EXPECT_EQ(EmergencySettingsCrypto::manifestOf(goldenContext(), bytes(v::kCiphertext)),
        text(bytes(v::kManifest)));
}

TEST(EmergencySettingsCrypto, RefusesEveryTamperedOrMisdirectedEnvelope)
{
    // Changes the lowest bit of one decoded byte and encodes again, so the text remains valid
    // Base64 of the same length and the refusal cannot come from decoding.
    const auto flip = [](const std::string &base64, std::size_t at) {
        auto b = bytes(base64);
        b[at] ^= 0x01;
        return b64(b);
    };
    const auto blob = bytes(v::kCiphertext);
    // A blob cut to 39 bytes with a manifest and signature that match it, so only the size is
    // wrong.
    const std::vector<std::uint8_t> shortBlob(blob.begin(), blob.begin() + 39);
    const auto shortManifest = EmergencySettingsCrypto::manifestOf(goldenContext(), shortBlob);
    const auto shortSignature = signWithSeed(3, shortManifest);
    // A correctly signed manifest over another context: the context no longer matches the blob's
    // associated data.
    const auto moved = goldenContext(4);
    const auto movedManifest = EmergencySettingsCrypto::manifestOf(moved, blob);

    // Rows are filled by position and may stop early: one with just a reason and an envelope runs
    // with minimum 0 and the right signer, key and account. A new field belongs at the end, or the
    // existing rows shift.
    struct Case
    {
        const char *why;
        EmergencySettingsEnvelope envelope;
        std::int64_t minimum = 0;
        std::vector<std::uint8_t> signer = bytes(v::kSignerKey);
        std::vector<std::uint8_t> settingsKey = filled(1);
        std::string account = kAccount;
    };
    const Case cases[] = {
        {"one blob byte", {goldenContext(), flip(v::kCiphertext, 30), v::kManifest, v::kSignature}},
        {"one nonce byte", {goldenContext(), flip(v::kCiphertext, 0), v::kManifest, v::kSignature}},
        {"one manifest byte",
            {goldenContext(), v::kCiphertext, flip(v::kManifest, 5), v::kSignature}},
        {"one signature byte",
            {goldenContext(), v::kCiphertext, v::kManifest, flip(v::kSignature, 9)}},
        {"another revision in the context",
            {goldenContext(4), v::kCiphertext, v::kManifest, v::kSignature}},
        {"another context, signed",
            {moved, v::kCiphertext, b64(movedManifest), signWithSeed(3, movedManifest)}},
        {"blob of 39 bytes", {goldenContext(), b64(shortBlob), b64(shortManifest), shortSignature}},
        {"ciphertext not Base64", {goldenContext(), "####", v::kManifest, v::kSignature}},
        {"signature of 63 bytes",
            {goldenContext(), v::kCiphertext, v::kManifest, b64(filled(1, 63))}},
        {"another signer", golden(), 0, bytes(rootKeyOf(4))},
        {"signer key of 31 bytes", golden(), 0, filled(1, 31)},
        {"another settings key", golden(), 0, bytes(v::kSignerKey), filled(2)},
        {"another account", golden(), 0, bytes(v::kSignerKey), filled(1), kOtherAccount},
        {"minimum above the revision", golden(), 4},
        {"negative minimum", golden(), -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(openFailure(c.envelope, c.minimum, c.signer, c.settingsKey, c.account), kInvalid);
    }
    // The untouched envelope opens with the same helper, so the refusals above come from the
    // changes. A settings key of the wrong length has its own message, unlike a wrong key of the
    // right length.
    EXPECT_EQ(openFailure(golden(), 3), "");
    EXPECT_EQ(openFailure(golden(), 0, bytes(v::kSignerKey), filled(1, 31)),
        "Неверный ключ настроек тревоги.");
}

TEST(EmergencySettingsCrypto, SealedSettingsOpenWithTheSignersKeyOnly)
{
    const auto crypto = EmergencySettingsCrypto::instance();
    const auto context = goldenContext();
    // The second text is empty on purpose: it has to survive the round trip as an instruction and
    // not be dropped.
    const std::vector<EmergencyInstruction> instructions {
        {context.recipients()[0], v::kText1}, {context.recipients()[1], ""}};
    const auto envelope = crypto->seal(context, filled(1), instructions, signingKey(3));

    EXPECT_TRUE(envelope.withinBounds());
    EXPECT_EQ(envelope.context, context);
    const auto blob = bytes(envelope.ciphertext);
    EXPECT_EQ(text(bytes(envelope.manifest)), EmergencySettingsCrypto::manifestOf(context, blob));
    EXPECT_EQ(crypto->open(kAccount, filled(1), envelope, 3, bytes(v::kSignerKey)), instructions);
    EXPECT_EQ(openFailure(envelope, 0, bytes(rootKeyOf(4))), kInvalid);
    // A fresh nonce every time.
    EXPECT_NE(crypto->seal(context, filled(1), instructions, signingKey(3)).ciphertext,
        envelope.ciphertext);

    // No recipients and no instructions still make a valid envelope, which opens to an empty list
    // and not to an error.
    const EmergencySettingsContext empty(kAccount, {}, 1, kDevice, 1);
    const auto none = crypto->seal(empty, filled(1), {}, signingKey(3));
    EXPECT_TRUE(crypto->open(kAccount, filled(1), none, 1, bytes(v::kSignerKey)).empty());
}

TEST(EmergencySettingsCrypto, SealRefusesInstructionsThatDoNotMatchTheContext)
{
    const auto context = goldenContext();
    const auto &r = context.recipients();
    // Same recipient and consent as the first target, but key version 5 where the context has 4.
    const EmergencyTarget otherVersion(v::kRecipient1, v::kConsent1, 5);
    const struct
    {
        const char *why;
        std::vector<EmergencyInstruction> instructions;
        std::vector<std::uint8_t> settingsKey;
        std::size_t signingKeySize;
        std::string message;
    } cases[] = {
        {"swapped order", {{r[1], "a"}, {r[0], "b"}}, filled(1), 64,
            "Инструкции не соответствуют адресатам."},
        {"one missing", {{r[0], "a"}}, filled(1), 64, "Инструкции не соответствуют адресатам."},
        {"another key version", {{otherVersion, "a"}, {r[1], "b"}}, filled(1), 64,
            "Инструкции не соответствуют адресатам."},
        {"signing key of 32 bytes", {{r[0], "a"}, {r[1], "b"}}, filled(1), 32,
            "Неверный ключ подписи настроек тревоги."},
        {"settings key of 33 bytes", {{r[0], "a"}, {r[1], "b"}}, filled(1, 33), 64,
            "Неверный ключ настроек тревоги."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        // The 32-byte variant is the bare seed instead of the expanded secret key, so it must be
        // refused by its length.
        auto key = c.signingKeySize == 64 ? signingKey(3) : core::SecretBytes(filled(3));
        try {
            EmergencySettingsCrypto::instance()->seal(context, c.settingsKey, c.instructions, key);
            // Without this line a seal that wrongly succeeds would leave the loop body with no
            // failed expectation.
            ADD_FAILURE() << "sealed";
        } catch (const EmergencyFormatError &e) {
            EXPECT_EQ(e.message(), c.message);
        }
    }
}

} // namespace
} // namespace emergency
