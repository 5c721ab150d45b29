/*
 * Checks which emergency identity declarations and device certificates are accepted, which are
 * refused, and when an earlier accepted result is kept. A declaration accepted for an account
 * becomes a pin; that pin is then passed back in to judge later declarations, discovered
 * identities and device certificates. Both trust tests run a table in which each row holds an
 * input, an optional earlier result and the expected outcome. The frame test covers the JSON form
 * of a declaration, changing one part of a well-formed frame per row. Refusals are compared by
 * message text.
 */
#include "emergency_keys_fixture.h"
#include "features/emergency/domain/emergency_failure.h"
#include "features/emergency/trust/emergency_declaration_frame.h"
#include "features/emergency/trust/emergency_key_trust.h"

#include <functional>
#include <gtest/gtest.h>
#include <optional>

namespace emergency {
namespace {

using namespace testing;

// Turns a call into text that can be compared: the message of an EmergencyFormatError, or
// "accepted" when nothing is thrown. An exception of another type passes through and fails the
// test.
std::string failureText(const std::function<void()> &call)
{
    try {
        call();
    } catch (const EmergencyFormatError &e) {
        return e.message();
    }
    return "accepted";
}

// Another Base64 text of the same 32 bytes: the last character carries unused low bits.
std::string withStrayBits(std::string text)
{
    // 32 bytes make 44 Base64 characters ending in one '=', so index size - 2 is the last data
    // character. 43 characters carry 258 bits for 256 bits of data, which leaves two low bits
    // unused.
    auto &last = text[text.size() - 2];
    // Canonical text has those two bits at zero, so adding one changes nothing else: 'Y' (011000)
    // becomes 'Z' (011001), and the decoded bytes stay the same.
    last = last == 'A' ? 'B' : static_cast<char>(last + 1);
    return text;
}

// Changes one bit of the middle byte and encodes again, so the result is still well-formed Base64
// of the same length. The input must decode, because the result is dereferenced directly.
std::string flipped(std::string text)
{
    auto bytes = *core::base64::decode(text);
    bytes[bytes.size() / 2] ^= 0x01;
    return core::base64::encode(bytes);
}

// NewPin expects an object other than the previous one, SamePin the very same object, and Refused
// an exception with the common refusal text.
enum class Outcome { NewPin, SamePin, Refused };

TEST(EmergencyKeyTrust, DeclarationRules)
{
    const auto trust = EmergencyKeyTrust::instance();
    const auto v1 = material(7, 1)->declaration();
    const auto v2 = material(8, 2)->declaration();
    // Both pins are made without a predecessor, so v1 and v2 are each acceptable on their own. A
    // refusal of either in the table comes from its relation to the previous pin.
    const auto pinnedV1 = trust->acceptAuthenticatedDeclaration(v1, kAccount);
    const auto pinnedV2 = trust->acceptAuthenticatedDeclaration(v2, kAccount);

    auto strayRoot = v1;
    // Only the spelling of the key differs, its bytes do not. Refusing it keeps one key from
    // having several accepted texts.
    strayRoot.rootPublicKey = withStrayBits(v1.rootPublicKey);
    auto badSignature = v1;
    badSignature.signature = flipped(v1.signature);
    auto resigned = v1; // same version, another (valid) signature text is impossible with
    resigned.signature = signWithSeed(2, "other"); // Ed25519, so any other text is altered
    auto otherPayload = v1;
    // The payload is replaced while the separate fields and the signature stay those of v1.
    otherPayload.payload = b64(identityStatement(kAccount, 1, v1.rootPublicKey, 2, v1.identityKey));
    auto rootVersion2 = v1;
    // Here the field changes and the signed payload stays, the reverse of the case above.
    rootVersion2.rootVersion = 2;
    // Identity key 0x05 followed by a point of small order (u = 0): every agreement is zero.
    const auto lowOrder = signedDeclaration(2,
        b64(std::vector<std::uint8_t> {0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
            0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    const auto sameKeyHigher = signedDeclaration(2, v1.identityKey, 2);
    const auto otherRoot = material(8, 2, 1, 3, 9)->declaration();
    const auto foreign = signedDeclaration(2, v1.identityKey, 1, kOtherAccount);

    const struct
    {
        const char *why;
        EmergencyIdentityDeclaration declaration;
        // Null stands for first sight. Refused rows with null test the declaration itself; those
        // with a pin test the step from that pin.
        PinnedIdentityPtr previous;
        Outcome outcome;
    } cases[] = {
        {"first sight pins", v1, nullptr, Outcome::NewPin},
        {"identical declaration keeps the pin", v1, pinnedV1, Outcome::SamePin},
        {"higher version with a new key replaces", v2, pinnedV1, Outcome::NewPin},
        {"lower version", v1, pinnedV2, Outcome::Refused},
        {"higher version with the same identity key", sameKeyHigher, pinnedV1, Outcome::Refused},
        {"same version, other signature", resigned, pinnedV1, Outcome::Refused},
        {"other root at a higher version", otherRoot, pinnedV1, Outcome::Refused},
        {"root key in another Base64 form", strayRoot, nullptr, Outcome::Refused},
        {"flipped signature", badSignature, nullptr, Outcome::Refused},
        {"payload of other fields", otherPayload, nullptr, Outcome::Refused},
        {"root version 2", rootVersion2, nullptr, Outcome::Refused},
        {"low-order identity key", lowOrder, nullptr, Outcome::Refused},
        {"declaration of another account", foreign, nullptr, Outcome::Refused},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        // Stays empty if the call throws. That is how an unexpected refusal shows up in the
        // SamePin and NewPin branches, which do not look at the text.
        PinnedIdentityPtr kept;
        const auto text = failureText([&] {
            kept = trust->acceptAuthenticatedDeclaration(c.declaration, kAccount, c.previous);
        });
        switch (c.outcome) {
        case Outcome::Refused:
            // The refusals share one message, so it cannot tell which rule applied; a new row
            // should break just the rule it is named after.
            EXPECT_EQ(text, kUnconfirmedKeys);
            break;
        case Outcome::SamePin:
            // Compares pointers, so an equal but newly built pin would fail.
            EXPECT_EQ(kept, c.previous);
            break;
        case Outcome::NewPin:
            ASSERT_TRUE(kept);
            EXPECT_NE(kept, c.previous);
            EXPECT_EQ(kept->declaration, c.declaration);
            break;
        }
    }
}

// Discovery is stricter than acceptance: material(8, 2) may replace the v1 pin through
// acceptAuthenticatedDeclaration, yet here it is refused, so a discovered identity cannot move the
// pin forward.
TEST(EmergencyKeyTrust, DiscoveredIdentityMustEqualThePinnedOne)
{
    const auto trust = EmergencyKeyTrust::instance();
    const auto v1 = material(7, 1)->declaration();
    const auto pinned = trust->acceptAuthenticatedDeclaration(v1, kAccount);
    EXPECT_EQ(failureText([&] { trust->verifyDiscoveredIdentity(v1, *pinned); }), "accepted");
    EXPECT_EQ(failureText(
                  [&] { trust->verifyDiscoveredIdentity(material(8, 2)->declaration(), *pinned); }),
        kUnconfirmedKeys);
}

TEST(EmergencyKeyTrust, CertificateRules)
{
    const auto trust = EmergencyKeyTrust::instance();
    const auto own = material();
    const auto pinned = trust->acceptAuthenticatedDeclaration(own->declaration(), kAccount);
    const auto first = own->certificate();
    // Serves as the predecessor in the rows that test a change of serial or key.
    const auto verified = trust->verifyDeviceCertificate(first, kDevice, *pinned);
    const auto newKey = material(7, 1, 2, 4)->certificate();
    const auto sameKeyHigher = signedCertificate(2, first.publicKey, 2);
    // The root's own public key is offered as a device key, which must be refused even on first
    // sight.
    const auto rootAsDevice = signedCertificate(2, own->declaration().rootPublicKey);
    auto badSignature = first;
    badSignature.rootSignature = flipped(first.rootSignature);
    auto strayKey = first;
    strayKey.publicKey = withStrayBits(first.publicKey);
    const auto otherRoot = material(7, 1, 1, 3, 9)->certificate();

    const struct
    {
        const char *why;
        EmergencyDeviceKeyCertificate certificate;
        // The device the caller expects, given apart from the certificate so that a certificate
        // naming another device can be detected.
        std::string device;
        VerifiedCertificatePtr previous;
        Outcome outcome;
    } cases[] = {
        {"first certificate", first, kDevice, nullptr, Outcome::NewPin},
        {"identical certificate keeps the previous", first, kDevice, verified, Outcome::SamePin},
        {"higher serial with a new key", newKey, kDevice, verified, Outcome::NewPin},
        {"higher serial with the same key", sameKeyHigher, kDevice, verified, Outcome::Refused},
        {"lower serial", first, kDevice, trust->verifyDeviceCertificate(newKey, kDevice, *pinned),
            Outcome::Refused},
        {"device key equal to the root key", rootAsDevice, kDevice, nullptr, Outcome::Refused},
        {"flipped root signature", badSignature, kDevice, nullptr, Outcome::Refused},
        {"key in another Base64 form", strayKey, kDevice, nullptr, Outcome::Refused},
        {"signed by another root", otherRoot, kDevice, nullptr, Outcome::Refused},
        {"expected another device", first, kOtherDevice, nullptr, Outcome::Refused},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        VerifiedCertificatePtr kept;
        const auto text = failureText([&] {
            kept = trust->verifyDeviceCertificate(c.certificate, c.device, *pinned, c.previous);
        });
        switch (c.outcome) {
        case Outcome::Refused:
            EXPECT_EQ(text, kUnconfirmedKeys);
            break;
        case Outcome::SamePin:
            EXPECT_EQ(kept, c.previous);
            break;
        case Outcome::NewPin: {
            ASSERT_TRUE(kept);
            EXPECT_NE(kept, c.previous);
            EXPECT_EQ(kept->accountId, kAccount);
            EXPECT_EQ(kept->rootPublicKey, own->declaration().rootPublicKey);
            // Held in one variable so that begin() and end() belong to the same object. The raw
            // bytes are encoded again to compare them with the certificate's text.
            const auto key = kept->publicKey();
            EXPECT_EQ(
                b64(std::vector<std::uint8_t>(key.begin(), key.end())), c.certificate.publicKey);
            break;
        }
        }
    }
}

TEST(EmergencyDeclarationFrame, EncodesAndDecodesOnlyWellFormedFramesOfTheSender)
{
    const auto declaration = material()->declaration();
    const auto frame = EmergencyDeclarationFrame::encode(declaration);
    EXPECT_EQ(frame["kind"], "emergency-identity");
    EXPECT_EQ(frame["text"], "Emergency identity declaration");
    EXPECT_EQ(EmergencyDeclarationFrame::decode(frame, kAccount), declaration);

    // Works on a copy, so the shared frame stays well formed for the other rows.
    const auto with = [&](const char *key, nlohmann::json value) {
        auto f = frame;
        f[key] = std::move(value);
        return f;
    };
    // Positions in the array are 0 account, 1 root version, 2 root key, 3 recipient version, 4
    // identity key, 5 payload and 6 signature.
    const auto element = [&](std::size_t index, nlohmann::json value) {
        auto f = frame;
        f["emergencyIdentity"][index] = std::move(value);
        return f;
    };
    // Each letter takes two bytes in UTF-8, so 64 of them are 128 bytes. Accepting them while
    // refusing 65 Latin letters shows that the limit counts characters, not bytes.
    std::string cyrillic64;
    for (int i = 0; i < 64; ++i)
        cyrillic64 += "ж";
    auto sixElements = frame;
    sixElements["emergencyIdentity"].erase(6);

    const struct
    {
        const char *why;
        nlohmann::json frame;
        // A malformed account id has a message of its own; the other refused rows share the frame
        // message.
        std::string message;
    } cases[] = {
        {"64 Cyrillic letters", with("text", cyrillic64), "accepted"},
        {"empty text", with("text", ""), kInvalidDeclarationFrame},
        {"65 characters", with("text", std::string(65, 'a')), kInvalidDeclarationFrame},
        {"other kind", with("kind", "text"), kInvalidDeclarationFrame},
        {"six elements", sixElements, kInvalidDeclarationFrame},
        {"another account than the sender", element(0, kOtherAccount), kInvalidDeclarationFrame},
        {"malformed account", element(0, "not-an-id"), kInvalidEmergencyId},
        {"root version as text", element(1, "1"), kInvalidDeclarationFrame},
        {"recipient version 0", element(3, 0), kInvalidDeclarationFrame},
        {"root key in another Base64 form", element(2, withStrayBits(declaration.rootPublicKey)),
            kInvalidDeclarationFrame},
        {"identity key of another type", element(4, b64(std::vector<std::uint8_t>(33, 6))),
            kInvalidDeclarationFrame},
        {"empty payload", element(5, ""), kInvalidDeclarationFrame},
        {"signature one byte short", element(6, b64(std::vector<std::uint8_t>(63, 1))),
            kInvalidDeclarationFrame},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(
            failureText([&] { EmergencyDeclarationFrame::decode(c.frame, kAccount); }), c.message);
    }
    // Encoding applies the rules too, so a declaration with root version 2 is stopped before it
    // becomes a frame.
    auto rotten = declaration;
    rotten.rootVersion = 2;
    EXPECT_EQ(
        failureText([&] { EmergencyDeclarationFrame::encode(rotten); }), kInvalidDeclarationFrame);
}

} // namespace
} // namespace emergency
