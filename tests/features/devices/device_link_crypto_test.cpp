/*
 * Checks the crypto that hands a payload from an existing device to a new one over a link. The
 * format tests pin exact bytes, keys and codes with fixed key pairs, so a change that both sides
 * would share, and that a round trip would miss, still fails. The later tests seal as the existing
 * device and open as the new one, then alter one input at a time. Two kinds of refusal are kept
 * apart: a format error for malformed input or content, and an authentication error for
 * well-formed input that belongs to another link.
 */
#include "core/crypto/sealing.h"
#include "core/encoding/base64.h"
#include "core/failure/failure.h"
#include "device_link_keys.h"
#include "features/devices/crypto/device_link_crypto.h"
#include "features/devices/crypto/device_link_format.h"
#include "features/devices/domain/device_link_failure.h"
#include "hex.h"

#include <functional>
#include <gtest/gtest.h>

using namespace devices;
using devices::test::fixedKeyPair;
using devices::test::kExistingKey;
using devices::test::kLinkId;
using devices::test::kNewKey;
using devices::test::kSecret;

namespace {

// Only FormatError is caught, so another exception type escapes and fails the test. If nothing is
// thrown, the returned text equals no expected detail, so a missing refusal fails the comparison
// too.
std::string formatDetail(const std::function<void()> &body)
{
    try {
        body();
    } catch (const core::FormatError &e) {
        return e.detail();
    }
    return "(no format error)";
}

// The non-ASCII value makes the round trip cover UTF-8 text. The type is ordered_json while `open`
// gives back plain json, which is why the tests convert before comparing.
nlohmann::ordered_json samplePayload()
{
    return {{"version", 1}, {"accountId", "5f0c2b8e-3c1d-4a5e-9f6b-7d8e9fa0b1c2"}, {"n", "ж"}};
}

// The index counts decoded bytes, not Base64 characters. Encoding again after the flip keeps the
// text valid Base64, so `open` gets past decoding and has to notice the change by authentication.
// `sealed` must itself be valid Base64, as the decoded result is used unchecked.
std::string flipByte(const std::string &sealed, std::size_t index)
{
    auto bytes = *core::base64::decode(sealed);
    bytes.at(index) ^= 0x01;
    return core::base64::encode(bytes);
}

} // namespace

// The other tests use these pairs and the key constants interchangeably, so a mismatch here would
// explain failures further down.
TEST(DeviceLinkFormat, FixedKeyPairsGiveTheKnownPublicKeys)
{
    EXPECT_EQ(fixedKeyPair(1)->publicKeyText(), kNewKey);
    EXPECT_EQ(fixedKeyPair(101)->publicKeyText(), kExistingKey);
}

TEST(DeviceLinkFormat, AssociatedDataIsLabelLinkIdNewKeyThenExistingKey)
{
    // The parts are joined without separators: 20 label bytes, 16 id bytes and two keys of 32
    // bytes, 100 in all. Both devices must build the same bytes, or the payload won't open.
    const auto context = link_format::context(kLinkId, kNewKey, kExistingKey);
    EXPECT_EQ(::test::toHex(context),
        // "vesk/link/payload/v2"
        "7665736b2f6c696e6b2f7061796c6f61642f7632"
        "0f8fad5bd9cb469fa16570867728950e"
        "07a37cbc142093c8b755dc1b10e86cb426374ad16aa853ed0bdfc0b2b86d1c7c"
        "5714769d116bf76436ae74bc793d2c30ad1903c59ac5273805c7e2698b410c36");
}

// A link id is the same link in either case: the same bytes, associated data and safety code,
// and a payload sealed under one form opens under the other. The nil and max ids are ids too.
TEST(DeviceLinkFormat, ALinkIdInUpperCaseIsTheSameLink)
{
    const std::string upper = "0F8FAD5B-D9CB-469F-A165-70867728950E";
    EXPECT_EQ(link_format::uuidBytes(upper), link_format::uuidBytes(kLinkId));
    EXPECT_EQ(link_format::context(upper, kNewKey, kExistingKey),
        link_format::context(kLinkId, kNewKey, kExistingKey));
    const auto crypto = DeviceLinkCrypto::instance();
    EXPECT_EQ(crypto->safetyCode(upper, kNewKey, kExistingKey), "292037");

    const auto fresh = fixedKeyPair(1);
    const auto existing = fixedKeyPair(101);
    // Sealed under the lower-case id and opened under the upper-case one. This works because the
    // id enters the associated data as 16 bytes, not as text.
    const auto sealed = crypto->seal(kLinkId, *existing, kNewKey, kSecret, samplePayload());
    EXPECT_EQ(crypto->open(upper, *fresh, kExistingKey, kSecret, sealed),
        nlohmann::json(samplePayload()));

    EXPECT_EQ(link_format::uuidBytes("00000000-0000-0000-0000-000000000000"), core::Uuid::Bytes {});
    // The nil and max ids carry version digits 0 and f, so they have to be accepted apart from the
    // rule that refuses an id of version 9.
    core::Uuid::Bytes max;
    max.fill(0xff);
    EXPECT_EQ(link_format::uuidBytes("ffffffff-ffff-ffff-ffff-ffffffffffff"), max);
}

TEST(DeviceLinkFormat, PayloadKeyMatchesKnownAnswers)
{
    // The client's receive key of the exchange between the two fixed pairs, keyed with each
    // secret; worked out with another X25519 and BLAKE2b implementation.
    const auto fresh = fixedKeyPair(1);
    const auto existing = fixedKeyPair(101);
    core::SecretBytes receive(32), transmit(32);
    // The new device takes the client role, and its receive key equals the server's transmit key,
    // so this is the key for the direction in which the payload travels. ASSERT is needed because
    // the buffers hold no usable key after a failure.
    ASSERT_EQ(crypto_kx_client_session_keys(receive.data(), transmit.data(),
                  fresh->publicKey.data(), fresh->secretKey.data(), existing->publicKey.data()),
        0);
    const struct
    {
        const char *secret;
        const char *key;
    } cases[] = {
        {kSecret, "fc041dfe38de30960ad613bde3125fcf1068cfd266a5932f624fc09255420459"},
        {"yMnKy8zNzs/Q0dLT1NXW19jZ2tvc3d7f4OHi4+Tl5uc=",
            "8276cc7d694d97d26dce7b7090778f51f86a4a6888245ae38b3db7040f5e0b9c"},
    };
    // Both cases share one exchange key and differ only in the secret, so the different results
    // show that the secret really enters the payload key.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.secret);
        EXPECT_EQ(::test::toHex(link_format::payloadKey(receive.view(), c.secret).view()), c.key);
    }
}

TEST(DeviceLinkFormat, SafetyCodeMatchesKnownAnswersAndTheShownForm)
{
    const auto crypto = DeviceLinkCrypto::instance();
    // Compared with the first row, the second swaps the keys and the third changes the link id;
    // each change has to give another code.
    const struct
    {
        const char *linkId;
        const char *newKey;
        const char *existingKey;
        const char *code;
    } cases[] = {
        {kLinkId, kNewKey, kExistingKey, "292037"},
        {kLinkId, kExistingKey, kNewKey, "939646"}, // the order of the keys matters
        {"123e4567-e89b-42d3-a456-426614174000", kNewKey, kExistingKey, "946626"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(crypto->safetyCode(c.linkId, c.newKey, c.existingKey), c.code);
    }
    // The code is the number modulo 1,000,000, padded with zeros to six digits: 4,294,967,295
    // leaves 967295, 42 becomes 000042, and 1,000,000 gives the same digits as 0. The shown form
    // only puts a space after the third digit.
    const struct
    {
        std::uint32_t number;
        const char *digits;
        const char *shown;
    } numbers[] = {
        {42, "000042", "000 042"},
        {4'294'967'295U, "967295", "967 295"},
        {0, "000000", "000 000"},
        {1'000'000, "000000", "000 000"},
        {123'456, "123456", "123 456"},
    };
    for (const auto &n : numbers) {
        SCOPED_TRACE(n.number);
        const auto digits = link_format::safetyDigits(n.number);
        EXPECT_EQ(digits, n.digits);
        EXPECT_EQ(link_format::showSafetyCode(digits), n.shown);
    }
}

TEST(DeviceLinkFormat, RefusesEveryNonCanonicalInput)
{
    // One key or secret must have exactly one accepted spelling, so input that a lenient decoder
    // would take is refused too. Text length alone can't decide: 31, 32 and 33 bytes all encode to
    // 44 characters. With 32 bytes the last group holds 16 bits in three characters of 18, and the
    // two spare bits must be zero.
    const struct
    {
        const char *why;
        // Kept as a callable so that the exception is thrown inside formatDetail and not while the
        // table is being built.
        std::function<void()> body;
        const char *detail;
    } cases[] = {
        {"link id of version 9",
            [] { link_format::uuidBytes("0f8fad5b-d9cb-969f-a165-70867728950e"); },
            link_text::kInvalidLinkId},
        {"link id of variant c",
            [] { link_format::uuidBytes("0f8fad5b-d9cb-469f-c165-70867728950e"); },
            link_text::kInvalidLinkId},
        {"link id of a path", [] { link_format::uuidBytes("../../accounts"); },
            link_text::kInvalidLinkId},
        {"link id without hyphens",
            [] { link_format::uuidBytes("0f8fad5bd9cb469fa16570867728950e"); },
            link_text::kInvalidLinkId},
        {"URL-safe key",
            [] { link_format::keyBytes("B6N8vBQgk8i3VdwbEOhstCY3StFqqFPtC9_AsrhtHHw="); },
            link_text::kInvalidPublicKey},
        {"key with a line break", [] { link_format::keyBytes(std::string(kNewKey) + "\n"); },
            link_text::kInvalidPublicKey},
        {"key without padding",
            [] { link_format::keyBytes("B6N8vBQgk8i3VdwbEOhstCY3StFqqFPtC9/AsrhtHHw"); },
            link_text::kInvalidPublicKey},
        {"31-byte key",
            [] { link_format::keyBytes(core::base64::encode(std::vector<std::uint8_t>(31))); },
            link_text::kInvalidPublicKey},
        {"33-byte secret",
            [] { link_format::secretBytes(core::base64::encode(std::vector<std::uint8_t>(33))); },
            link_text::kInvalidLinkSecret},
        {"stray padding bits in the secret",
            [] { link_format::secretBytes("BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwd="); },
            link_text::kInvalidLinkSecret},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(formatDetail(c.body), c.detail);
    }
}

TEST(DeviceLinkCrypto, OpensWhatTheOtherSideSealed)
{
    const auto crypto = DeviceLinkCrypto::instance();
    const auto fresh = crypto->generate();
    const auto existing = crypto->generate();
    const auto secret = crypto->linkSecret();
    // 32 random bytes in padded Base64 take 44 characters, the size that secretBytes accepts.
    EXPECT_EQ(secret.size(), 44u);
    // The sides mirror each other: the existing device seals with its own pair and the new
    // device's public key, and the new device opens with its own pair and the existing device's
    // public key.
    const auto sealed
        = crypto->seal(kLinkId, existing, fresh.publicKeyText(), secret, samplePayload());
    const auto opened = crypto->open(kLinkId, fresh, existing.publicKeyText(), secret, sealed);
    EXPECT_EQ(opened, nlohmann::json(samplePayload()));
    // Both sides show the same code for the same link.
    EXPECT_EQ(
        crypto->safetyCode(kLinkId, fresh.publicKeyText(), existing.publicKeyText()).size(), 6u);
}

TEST(DeviceLinkCrypto, RefusesAPayloadSealedForAnyOtherLink)
{
    const auto crypto = DeviceLinkCrypto::instance();
    const auto fresh = crypto->generate();
    const auto existing = crypto->generate();
    const auto stranger = crypto->generate();
    const auto secret = crypto->linkSecret();
    const auto sealed
        = crypto->seal(kLinkId, existing, fresh.publicKeyText(), secret, samplePayload());
    const auto otherSecret = crypto->linkSecret();
    // The sealed bytes run nonce, ciphertext, tag, so index 0 hits the nonce, 30 the ciphertext
    // and the last index the tag. The size is taken from the decoded bytes because flipByte counts
    // in those.
    const auto lastByte = core::base64::decode(sealed)->size() - 1;
    // Each row departs from the working call in one input only, so a refusal can be put down to
    // that input.
    const struct
    {
        const char *why;
        std::string linkId;
        // Points at `fresh` or `stranger` above, which outlive the table.
        const DeviceLinkKeyPair *own;
        std::string existingKey;
        std::string secret;
        std::string sealed;
    } cases[] = {
        {"another link secret", kLinkId, &fresh, existing.publicKeyText(), otherSecret, sealed},
        {"another link id", "123e4567-e89b-42d3-a456-426614174000", &fresh,
            existing.publicKeyText(), secret, sealed},
        {"another new device", kLinkId, &stranger, existing.publicKeyText(), secret, sealed},
        {"another existing device", kLinkId, &fresh, stranger.publicKeyText(), secret, sealed},
        {"a flipped nonce byte", kLinkId, &fresh, existing.publicKeyText(), secret,
            flipByte(sealed, 0)},
        {"a flipped ciphertext byte", kLinkId, &fresh, existing.publicKeyText(), secret,
            flipByte(sealed, 30)},
        {"a flipped tag byte", kLinkId, &fresh, existing.publicKeyText(), secret,
            flipByte(sealed, lastByte)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        // The altered inputs are all well formed, so the refusal must be the authentication error
        // and not a format error.
        EXPECT_THROW(crypto->open(c.linkId, *c.own, c.existingKey, c.secret, c.sealed),
            DeviceLinkAuthenticationError);
    }
}

TEST(DeviceLinkCrypto, RefusesMalformedOrWronglyVersionedPayloads)
{
    const auto crypto = DeviceLinkCrypto::instance();
    const auto fresh = fixedKeyPair(1);
    const auto existing = fixedKeyPair(101);
    // The payload key of the fixed pairs, to seal plaintexts no honest device would write.
    core::SecretBytes receive(32), transmit(32);
    // The existing device is the server here, and its transmit key equals the client's receive
    // key, so the payload key is the one `open` derives for the new device.
    ASSERT_EQ(crypto_kx_server_session_keys(receive.data(), transmit.data(),
                  existing->publicKey.data(), existing->secretKey.data(), fresh->publicKey.data()),
        0);
    const auto key = link_format::payloadKey(transmit.view(), kSecret);
    const auto context = link_format::context(kLinkId, kNewKey, kExistingKey);
    // The length is passed explicitly because the context is binary and may hold zero bytes. The
    // view doesn't own them, so `context` must live as long as sealText is used.
    const std::string_view associated(
        reinterpret_cast<const char *>(context.data()), context.size());
    // Seals with the right key and associated data but skips the checks of DeviceLinkCrypto::seal,
    // so `open` authenticates the text and must refuse it for its content.
    const auto sealText = [&](std::string_view plaintext) {
        return core::base64::encode(core::sealing::seal(key.view(),
            {reinterpret_cast<const std::uint8_t *>(plaintext.data()), plaintext.size()},
            associated));
    };
    // The version must be the integer 1 inside an object: "1" and 1.0 are refused as well as 2.
    // Sealing adds 40 bytes, so an empty plaintext gives the shortest possible payload and 39
    // bytes can't be one. The last three rows never reach decryption.
    const struct
    {
        const char *why;
        std::string sealed;
    } cases[] = {
        {"an array", sealText(R"([{"version":1}])")},
        {"version 2", sealText(R"({"version":2})")},
        {"version as a string", sealText(R"({"version":"1"})")},
        {"version as a real number", sealText(R"({"version":1.0})")},
        {"no version", sealText(R"({"accountId":"x"})")},
        {"not JSON", sealText("version=1")},
        {"an empty plaintext of exactly 40 bytes", sealText("")},
        {"invalid UTF-8", sealText("{\"version\":1,\"n\":\"\xff\"}")},
        {"39 bytes", core::base64::encode(std::vector<std::uint8_t>(39))},
        {"not Base64", "@@@@"},
        {"URL-safe Base64", "-___"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        // Every row must end in the same detail, whether it fails at decoding, at the length or
        // only after decryption.
        EXPECT_EQ(
            formatDetail([&] { crypto->open(kLinkId, *fresh, kExistingKey, kSecret, c.sealed); }),
            link_text::kBrokenPayload);
    }
    // The same key opens an honest plaintext: the refusals above are the content's.
    EXPECT_NO_THROW(
        crypto->open(kLinkId, *fresh, kExistingKey, kSecret, sealText(R"({"version":1})")));
}
