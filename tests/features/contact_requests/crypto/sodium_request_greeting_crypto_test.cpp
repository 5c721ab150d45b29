/*
 * Checks sealing and opening of contact request greetings, and the key material behind them,
 * against fixed keys, ids and nonces. Key and text rules are tested first; then a fixture holding
 * one sender and one recipient seals a greeting and opens it from either side. Refusals run as
 * tables: each row changes a good input, and the helper failureOf turns the exception into text to
 * compare. Boxes that the normal sealer would not produce come from sealRaw, which skips its
 * checks, so a refusal there comes from the reader.
 */
#include "core/failure/failure.h"
#include "core/id/uuid.h"
#include "features/contact_requests/domain/request_greeting_failure.h"
#include "greeting_fixture.h"

#include <gtest/gtest.h>

using namespace contact_requests;
using namespace contact_requests::test;

namespace {

// One text stands for every refusal to open in these tests, whether the box, the nonce, the ids or
// the decrypted plaintext is at fault. Cases therefore cannot tell causes apart by message, which
// is why each table is paired with a good greeting that opens.
const char *const kUnreadable = "Не удалось расшифровать приветствие.";

// Sealed once from the fixture's keys, ids and counting nonce; a change of the format or of the
// plaintext's bytes shows here.
const char *const kFrozenGreeting
    = R"({"protocolVersion":1,"senderKeyId":"0a1b2c3d-4e5f-4061-8273-94a5b6c7d8e9",)"
      R"("recipientKeyId":"f0e1d2c3-b4a5-4968-8778-695a4b3c2d1e",)"
      R"("nonce":"QEFCQ0RFRkdISUpLTE1OT1BRUlNUVVZX","ciphertext":")"
      "s4Ih7fHdaOCpMek/3wx+URjnVqLAp9CEv6S8XQ8Q7Qt7wrtcBIPcv9/44YkUesx+1UQpLRGJE2T8naKT"
      "DvRzkU+9RirrXZ4+65+Nkn8GVGtic83i2qL1eDN/G4bfltDVA+xlKQ2a+7OXXv+zMiaFH5M8L1V/zSaT"
      "gFP3PNqjtB9xufUhV1gdZl8az5iGp9eclbl/z5+1b+xLUau2OYWz/h4Ex939jU1QmmFwYxX2O7i+4yIV"
      "L9FNkF1kwH7kDt9RUXR/3xJ44NDv1zhlQX/XSDBKMk8Zz3iK6VTb28YQWsn4flElPNl6Z1ZHORfOIO6/"
      "nKsEJN53EcmjvJNtzgn0WJMsxJzbsfkZC261+j1a/SsUoJ/uInhH6k+i/Laaw1rHi5rqwCpDWSLxGn2g"
      "BVRef9hqEF+jcrYnZhM9IaKFRfUjp2c0KaONHBfC1HmvanpzLFlHdViLUPYE6zlp1wAWeELy79vDaZam"
      "bZEIarI+ij7vBIS9"
      R"("})";

// The failure's message, "FormatError" for a format error, "" when nothing failed.
template <typename F> std::string failureOf(F &&action)
{
    // Just these two exception types become text. Anything else leaves the helper and fails the
    // test as an uncaught exception, so a case that expects a refusal cannot pass on an unrelated
    // error.
    try {
        action();
    } catch (const RequestGreetingFailure &failure) {
        return failure.message();
    } catch (const core::FormatError &) {
        return "FormatError";
    }
    return {};
}

// GoogleTest builds a new fixture object for each test, so a test may copy and edit these keys
// without touching the next one. The random source keeps no state between calls: sealing the same
// text twice gives the same box.
class GreetingBox : public ::testing::Test
{
protected:
    // Only the reader varies here; request, participants and public keys stay those of the
    // fixture. Both sides can read one box because X25519 gives the same shared secret from either
    // private key and the other's public key, so ownId and own must name the same side.
    std::string open(const EncryptedRequestGreeting &greeting, const std::string &ownId,
        const RequestKeyMaterial &own)
    {
        return crypto.decrypt(
            greeting, ownId, own, kRecipientId, recipient.key, kRequestId, kSenderId, sender.key);
    }

    EncryptedRequestGreeting seal(const std::string &text)
    {
        return crypto.encrypt(text, kRecipientId, recipient.key, kRequestId, kSenderId, sender);
    }

    SodiumRequestGreetingCrypto crypto {countingRandom()};
    RequestKeyMaterial sender = material(kSenderKeyId, 0x00);
    // The seed runs from 0x20 to 0x3f and the sender's from 0x00 to 0x1f, so the two share no
    // byte.
    RequestKeyMaterial recipient = material(kRecipientKeyId, 0x20);
};

} // namespace

TEST(RequestKey, FixedSeedsGiveTheirKnownPublicKeys)
{
    // Computed apart from libsodium: X25519 base-point multiplication (@noble/curves) of the
    // first 32 bytes of SHA-512 of the seed, which is what crypto_box_seed_keypair does.
    const struct
    {
        std::uint8_t start;
        const char *seed;
        const char *publicKey;
    } cases[] = {
        {0x00, "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=",
            "RwHQhIhFH1RaQJ+1iuPlhYHKQKw/fxFGmM1x3qxzygE="},
        {0x20, "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=",
            "VzCACrNA/LGM5REe2p1wX5E4i0HkVEy9EDullC2yIz4="},
    };
    const SodiumRequestGreetingCrypto crypto(countingRandom());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.seed);
        // Ties the fixture's seedText to the literal, so that the known public key below is
        // checked for the very seed the other tests use.
        EXPECT_EQ(seedText(c.start), c.seed);
        const RequestKeyMaterial known {{kSenderKeyId, c.publicKey, 1}, RequestKeySeed(c.seed)};
        EXPECT_EQ(failureOf([&] { crypto.validateMaterial(known); }), "");
    }

    // The generator draws its seed from the random source: seed 0x40.. gives its key.
    const RequestKeyMaterial made = crypto.generateKey();
    EXPECT_EQ(made.seed.text(), seedText(0x40));
    EXPECT_EQ(made.key.publicKey, publicKeyOf(seedText(0x40)));
    EXPECT_TRUE(core::Uuid::parse(made.key.keyId));
    EXPECT_EQ(made.key.protocolVersion, 1);
    // Both calls get the same bytes from the counting source and so the same seed. The ids can
    // differ only if they are not drawn from that source.
    EXPECT_NE(made.key.keyId, crypto.generateKey().key.keyId);
}

// Each row breaks one part of a good pair and expects the same message. The text length alone
// would not catch the short seed: 31 bytes and 32 bytes both encode to 44 characters, with two
// padding signs and one. Cutting the good seed to 43 characters drops its single padding sign.
TEST(RequestKey, MaterialWhoseSeedDoesNotGiveItsKeyIsDamaged)
{
    const SodiumRequestGreetingCrypto crypto(countingRandom());
    const RequestKeyMaterial good = material(kSenderKeyId, 0x00);
    const std::string damaged = "Служебный ключ повреждён.";
    const struct
    {
        const char *why;
        RequestKeyMaterial material;
    } cases[] = {
        {"another key's public half", {{kSenderKeyId, publicKeyOf(seedText(0x20)), 1}, good.seed}},
        {"seed of 31 bytes",
            {good.key, RequestKeySeed(core::base64::encode(std::vector<std::uint8_t>(31)))}},
        {"seed without padding",
            {good.key, RequestKeySeed(std::string(good.seed.text()).substr(0, 43))}},
        {"seed in the URL alphabet",
            {good.key, RequestKeySeed("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8")}},
        {"version 2", {{kSenderKeyId, good.key.publicKey, 2}, good.seed}},
        {"upper-case key id",
            {{"0A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9", good.key.publicKey, 1}, good.seed}},
        {"oversize seed text", {good.key, RequestKeySeed(std::string(100'000, 'A'))}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(failureOf([&] { crypto.validateMaterial(c.material); }), damaged);
    }
}

TEST(GreetingPlaintext, IsCompactJsonInTheFixedOrder)
{
    // The input holds a real line feed and a 0x01 byte, while the expected raw literal holds their
    // JSON escapes as text. Cyrillic and the emoji stay as UTF-8. The bytes matter because they
    // are what gets sealed: another member order or escaping would change the frozen box.
    EXPECT_EQ(SodiumRequestGreetingCrypto::plaintext(
                  "r", "s", "t", "sk", "rk", "Привет \"друг\" \\ 👋\nпока\x01"),
        R"({"purpose":"contact-request","protocolVersion":1,"requestId":"r","senderId":"s",)"
        R"("recipientId":"t","senderKeyId":"sk","recipientKeyId":"rk",)"
        R"("text":"Привет \"друг\" \\ 👋\nпока\u0001"})");
}

TEST(GreetingText, IsTrimmedAndLimitedToCodePoints)
{
    const std::string tooLong = "Приветствие должно содержать не более 280 символов Unicode.";
    // Each emoji is one code point but two UTF-16 units and four UTF-8 bytes. The 280 of them take
    // 1120 bytes, so a limit counted in bytes or units would refuse a text that must pass.
    std::string astral;
    for (int i = 0; i < 280; ++i)
        astral += "😀";
    // Trimming comes before counting: a BOM, 280 emoji and a space are 282 code points, yet pass
    // as 280. Text with nothing left becomes no greeting instead of an empty one. The malformed
    // UTF-8 rows expect the length message too: ED A0 80 encodes a surrogate, C0 AF is a two-byte
    // slash, E2 82 lacks its third byte, and F4 90 80 80 would be U+110000.
    const struct
    {
        const char *why;
        std::optional<std::string> in;
        std::optional<std::string> out;
        std::string failure;
    } cases[] = {
        {"none", std::nullopt, std::nullopt, ""},
        {"spaces around", "  \t привет \n", "привет", ""},
        {"only white space and BOM", "\u3000\uFEFF \u00A0", std::nullopt, ""},
        {"inner spaces kept", "a  \u2003 b", "a  \u2003 b", ""},
        {"280 astral code points", astral, astral, ""},
        {"280 after trimming", "\uFEFF" + astral + " ", astral, ""},
        {"281 code points", astral + "x", std::nullopt, tooLong},
        {"lone surrogate", std::string("a\xED\xA0\x80"), std::nullopt, tooLong},
        {"overlong slash", std::string("\xC0\xAF"), std::nullopt, tooLong},
        {"cut sequence", std::string("\xE2\x82"), std::nullopt, tooLong},
        {"past U+10FFFF", std::string("\xF4\x90\x80\x80"), std::nullopt, tooLong},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        std::optional<std::string> out;
        EXPECT_EQ(failureOf([&] { out = SodiumRequestGreetingCrypto::normalizeGreeting(c.in); }),
            c.failure);
        // After a refusal the assignment never happened and out is still empty, so the result is
        // compared only where success is expected.
        if (c.failure.empty()) {
            EXPECT_EQ(out, c.out);
        }
    }
}

TEST_F(GreetingBox, AFixedGreetingSealsToItsCheckedInBox)
{
    // The spaces around the text are deliberate: the opened greeting lacks them, which shows that
    // encrypt normalizes the text before sealing.
    const auto sealed = seal("  Привет, это Вера 👋 ");
    // Comparing the dumped text, not parsed JSON, also fixes the order of the members, which is
    // not alphabetical.
    EXPECT_EQ(sealed.toJson().dump(), kFrozenGreeting);
    EXPECT_EQ(open(sealed, kRecipientId, recipient), "Привет, это Вера 👋");
    // The sender reads its own greeting with its material and the recipient's public key.
    EXPECT_EQ(open(sealed, kSenderId, sender), "Привет, это Вера 👋");
    // The checked-in box keeps opening, whatever the sealer does later.
    const auto frozen = EncryptedRequestGreeting::fromJson(nlohmann::json::parse(kFrozenGreeting));
    EXPECT_EQ(open(frozen, kRecipientId, recipient), "Привет, это Вера 👋");
}

TEST_F(GreetingBox, SealingRefusesWhatItMustNotSeal)
{
    const RequestPublicKey other {kRecipientKeyId, publicKeyOf(seedText(0x60)), 1};
    RequestPublicKey unpadded = recipient.key;
    // A 32-byte key encodes to 44 characters ending in one padding sign; this removes it and
    // leaves the key bits as they were.
    unpadded.publicKey.pop_back();
    RequestPublicKey version2 = recipient.key;
    version2.protocolVersion = 2;
    RequestPublicKey upperId = recipient.key;
    upperId.keyId = "F0E1D2C3-B4A5-4968-8778-695A4B3C2D1E";
    RequestKeyMaterial mismatched = sender;
    // The seed still belongs to the sender, but the public half now comes from seed 0x60, so the
    // pair no longer agrees.
    mismatched.key.publicKey = other.publicKey;
    // Well formed as a UUID but still refused as a participant, so checking the layout alone is
    // not enough.
    const std::string zero = "00000000-0000-0000-0000-000000000000";
    const struct
    {
        const char *why;
        std::string text;
        std::string recipientId;
        RequestPublicKey recipientKey;
        std::string requestId;
        std::string senderId;
        RequestKeyMaterial from;
        // The unpadded key is the one row that expects a FormatError; the other rows expect a
        // RequestGreetingFailure with its own message. A caller of encrypt has to be ready for
        // both types.
        std::string failure;
    } cases[] = {
        {"only spaces", " \u3000 ", kRecipientId, recipient.key, kRequestId, kSenderId, sender,
            "Пустое приветствие не шифруется."},
        {"to oneself", "hi", kSenderId, recipient.key, kRequestId, kSenderId, sender,
            "Некорректные участники запроса."},
        {"upper-case request id", "hi", kRecipientId, recipient.key,
            "3F6B1C2D-8E4A-4B5C-9D6E-7F8091A2B3C4", kSenderId, sender,
            "Некорректные участники запроса."},
        {"all-zero recipient", "hi", zero, recipient.key, kRequestId, kSenderId, sender,
            "Некорректные участники запроса."},
        {"recipient key of version 2", "hi", kRecipientId, version2, kRequestId, kSenderId, sender,
            "Неизвестная версия служебного ключа."},
        {"upper-case key id", "hi", kRecipientId, upperId, kRequestId, kSenderId, sender,
            "Неизвестная версия служебного ключа."},
        {"key without padding", "hi", kRecipientId, unpadded, kRequestId, kSenderId, sender,
            "FormatError"},
        {"own seed and key apart", "hi", kRecipientId, recipient.key, kRequestId, kSenderId,
            mismatched, "Служебный ключ повреждён."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(failureOf([&] {
            crypto.encrypt(c.text, c.recipientId, c.recipientKey, c.requestId, c.senderId, c.from);
        }),
            c.failure);
    }
}

TEST_F(GreetingBox, OpeningRefusesEveryGreetingThatDoesNotBelongHere)
{
    const auto sealed = seal("привет");
    // Edits a copy, so that each row starts from the same good box and no fault carries over into
    // the next.
    const auto changed = [&](auto edit) {
        EncryptedRequestGreeting copy = sealed;
        edit(copy);
        return copy;
    };
    const auto box = core::base64::decode(sealed.ciphertext).value();
    // It has the recipient's key id but a different seed, so a matching id alone must not be
    // enough to open the box.
    const RequestKeyMaterial stranger = material(kRecipientKeyId, 0x60);
    const std::string otherRequest = "7c8d9e0f-1a2b-4c3d-8e4f-5a6b7c8d9e0f";
    const struct
    {
        const char *why;
        EncryptedRequestGreeting greeting;
        std::string ownId;
        RequestKeyMaterial own;
        // The envelope carries no request id and the box's tag does not cover one. A greeting
        // moved to another request can be told apart only by the id sealed inside the plaintext.
        std::string requestId;
    } cases[] = {
        {"a flipped byte of the box", changed([&](auto &g) {
             auto bytes = box;
             // crypto_box_easy puts its 16-byte tag first, so index 20 is the fifth byte of the
             // encrypted text. The tag no longer matches after the flip.
             bytes[20] ^= 1;
             g.ciphertext = core::base64::encode(bytes);
         }),
            kRecipientId, recipient, kRequestId},
        {"a flipped byte of the nonce", changed([](auto &g) {
             auto bytes = core::base64::decode(g.nonce).value();
             bytes[0] ^= 1;
             g.nonce = core::base64::encode(bytes);
         }),
            kRecipientId, recipient, kRequestId},
        {"another request", sealed, kRecipientId, recipient, otherRequest},
        {"key ids swapped", changed([](auto &g) { std::swap(g.senderKeyId, g.recipientKeyId); }),
            kRecipientId, recipient, kRequestId},
        {"a wrong recipient key", sealed, kRecipientId, stranger, kRequestId},
        {"someone else's account", sealed, otherRequest, recipient, kRequestId},
        {"version 2", changed([](auto &g) { g.protocolVersion = 2; }), kRecipientId, recipient,
            kRequestId},
        {"nonce of 23 bytes",
            changed([](auto &g) { g.nonce = core::base64::encode(std::vector<std::uint8_t>(23)); }),
            kRecipientId, recipient, kRequestId},
        {"nonce of 25 bytes",
            changed([](auto &g) { g.nonce = core::base64::encode(std::vector<std::uint8_t>(25)); }),
            kRecipientId, recipient, kRequestId},
        {"box shorter than its tag", changed([](auto &g) {
             // One byte less than the 16-byte tag, so the box has no room even for an empty
             // message.
             g.ciphertext = core::base64::encode(std::vector<std::uint8_t>(15));
         }),
            kRecipientId, recipient, kRequestId},
        {"box without padding", changed([](auto &g) {
             // There is padding to remove: the plaintext is 322 bytes around the text plus 12 for
             // the word, and with the tag the box has 350 bytes, which encode to 468 characters
             // ending in one sign. A test text whose box length divides by three would leave this
             // row unchanged.
             while (g.ciphertext.back() == '=')
                 g.ciphertext.pop_back();
         }),
            kRecipientId, recipient, kRequestId},
        {"box of 4097 bytes", changed([](auto &g) {
             g.ciphertext = core::base64::encode(std::vector<std::uint8_t>(4097));
         }),
            kRecipientId, recipient, kRequestId},
        {"megabytes of text", changed([](auto &g) { g.ciphertext = std::string(8'000'000, 'A'); }),
            kRecipientId, recipient, kRequestId},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(failureOf([&] {
            crypto.decrypt(c.greeting, c.ownId, c.own, kRecipientId, recipient.key, c.requestId,
                kSenderId, sender.key);
        }),
            kUnreadable);
    }
    EXPECT_EQ(open(sealed, kRecipientId, recipient), "привет") << "the original still opens";
}

TEST_F(GreetingBox, MalformedPlaintextsFromAGenuineSenderAreRefused)
{
    // The plaintext's members up to the text, then `rest` and the closing brace.
    const auto body = [](const std::string &version, const std::string &rest) {
        // The version is pasted in as raw JSON, so a row can pass 1, 1.0 or a quoted "1". The rest
        // must bring its own leading comma. The opening up to the purpose is 28 characters long,
        // which is why the row with another purpose keeps the tail from position 28.
        return R"({"purpose":"contact-request","protocolVersion":)" + version + R"(,"requestId":")"
            + kRequestId + R"(","senderId":")" + kSenderId + R"(","recipientId":")" + kRecipientId
            + R"(","senderKeyId":")" + kSenderKeyId + R"(","recipientKeyId":")" + kRecipientKeyId
            + "\"" + rest + "}";
    };
    std::string longText;
    // This gives 281 code points, one over the limit, in 562 bytes.
    for (int i = 0; i < 281; ++i)
        longText += "ё";
    const std::string hi = R"(,"text":"hi")";
    const struct
    {
        const char *why;
        std::string plaintext;
    } cases[] = {
        {"not JSON", "привет"},
        {"a JSON array", "[" + body("1", hi) + "]"},
        {"no text", body("1", "")},
        {"text not a text", body("1", R"(,"text":7)")},
        {"empty text", body("1", R"(,"text":"")")},
        {"text with a leading space", body("1", R"(,"text":" hi")")},
        {"text of 281 code points", body("1", R"(,"text":")" + longText + "\"")},
        {"another purpose", R"({"purpose":"chat")" + body("1", hi).substr(28)},
        {"version as text", body("\"1\"", hi)},
        {"version 1.0", body("1.0", hi)},
        {"version 2", body("2", hi)},
        {"invalid UTF-8", body("1", ",\"text\":\"\xED\xA0\x80\"")},
        {"truncated", body("1", hi).substr(0, 40)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(failureOf([&] {
            // The raw sealer uses the genuine keys and ids, so the box itself authenticates and
            // the refusal has to come from the checks on the decrypted plaintext.
            open(sealRaw(c.plaintext, sender, recipient.key), kRecipientId, recipient);
        }),
            kUnreadable);
    }
    // The same route, well formed, opens: the cases above fail for their one fault.
    EXPECT_EQ(open(sealRaw(body("1", hi), sender, recipient.key), kRecipientId, recipient), "hi");
}

TEST_F(GreetingBox, ABoxOfExactly4096BytesOpens)
{
    const std::string start = SodiumRequestGreetingCrypto::plaintext(
        kRequestId, kSenderId, kRecipientId, kSenderKeyId, kRecipientKeyId, "hi");
    // A member the reader does not know pads the plaintext to 4080 bytes: box 4096.
    const std::string head = start.substr(0, start.size() - 1) + R"(,"pad":")";
    // The plaintext for "hi" is 324 bytes. Without its brace and with the pad member's opening it
    // is 331, so 3747 fill characters and the two closing ones make 4080.
    const std::string padded = head + std::string(4080 - head.size() - 2, 'x') + "\"}";
    ASSERT_EQ(padded.size() + 16, 4096u);
    EXPECT_EQ(open(sealRaw(padded, sender, recipient.key), kRecipientId, recipient), "hi");
    // One more fill character gives a box of 4097 bytes. It is sealed correctly and differs only
    // in length, so the limit itself is what refuses it.
    const std::string over = head + std::string(4081 - head.size() - 2, 'x') + "\"}";
    EXPECT_EQ(
        failureOf([&] { open(sealRaw(over, sender, recipient.key), kRecipientId, recipient); }),
        kUnreadable);
}
