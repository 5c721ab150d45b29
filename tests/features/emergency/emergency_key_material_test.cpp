/*
 * Checks how an account's secrets become signed public statements and how the shared part of them
 * moves to another device. Material is restored from fixed secrets or generated, and its
 * declaration and certificate are compared as exact text or as whole values. From there the tests
 * reduce it to shared keys, encode those as a six-element list, decode the list and derive a
 * second device's material. Refusals are compared by message, and disposed objects must refuse
 * further use.
 */
#include "emergency_keys_fixture.h"
#include "features/emergency/domain/emergency_failure.h"
#include "features/emergency/domain/emergency_shared_keys.h"
#include "hex.h"

#include <functional>
#include <gtest/gtest.h>

namespace emergency {
namespace {

using namespace testing;

// Turns a refusal into its message, so a table can compare texts. Only EmergencyFormatError is
// caught; any other exception escapes and fails the test.
std::string failureText(const std::function<void()> &call)
{
    try {
        call();
    } catch (const EmergencyFormatError &e) {
        return e.message();
    }
    return "accepted";
}

std::string decodedText(const std::string &b64text)
{
    const auto bytes = core::base64::decode(b64text);
    // Text that does not decode becomes a question mark, which shows up as a readable mismatch
    // instead of a crash.
    return bytes ? std::string(bytes->begin(), bytes->end()) : "?";
}

TEST(EmergencyOwnKeys, RestoreYieldsTheExactStatementTexts)
{
    // RFC 8032, test 1: this seed has the public key d75a9801...511a.
    const auto rfcSeed
        = test::fromHex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
    const auto pair = recipientPair(7);
    // The published seed goes in as the root seed, the third secret after the settings key and the
    // pair. That ties the root public key to a known answer, not to the code's own output.
    const auto m = EmergencyOwnKeys::instance()->restore(
        kAccount, kDevice, filled(1), pair.view(), rfcSeed, filled(3), 5, 9);
    const auto rootKey
        = b64(test::fromHex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"));
    // Bytes 2 to 34 of the serialized pair are the 33-byte public key. The statements carry those
    // bytes alone, without the two in front.
    const auto identityKey = b64(std::vector<std::uint8_t>(pair.data() + 2, pair.data() + 35));

    const auto &d = m->declaration();
    EXPECT_EQ(d.accountId, kAccount);
    EXPECT_EQ(d.rootVersion, 1);
    EXPECT_EQ(d.rootPublicKey, rootKey);
    EXPECT_EQ(d.recipientKeyVersion, 5);
    EXPECT_EQ(d.identityKey, identityKey);
    // Compared as exact text, so the order of the elements, the number forms and the absence of
    // spaces are all fixed: a tag, the account, root version 1, the root key, recipient version 5,
    // the identity key.
    EXPECT_EQ(decodedText(d.payload),
        R"(["vesk/emergency-identity/1","0f1e2d3c-4b5a-4978-8796-a5b4c3d2e1f0",1,")" + rootKey
            + R"(",5,")" + identityKey + R"("])");

    const auto &c = m->certificate();
    EXPECT_EQ(c.deviceId, kDevice);
    EXPECT_EQ(c.serial, 9);
    EXPECT_EQ(c.rootVersion, 1);
    // The device's public key has no constant to compare with, so it is taken from the certificate
    // object. The check is that the signed text names the same key, along with serial 9.
    EXPECT_EQ(decodedText(c.certificate),
        R"(["vesk/emergency-device/1","0f1e2d3c-4b5a-4978-8796-a5b4c3d2e1f0","aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee",9,"Ed25519",")"
            + c.publicKey + R"("])");
    EXPECT_EQ(m->recipientKeyVersion(), 5);
    EXPECT_EQ(m->serial(), 9);
}

TEST(EmergencyOwnKeys, RestoringTheSameSecretsGivesIdenticalStatements)
{
    const auto a = material();
    const auto b = material();
    // The whole statements are compared, signatures included. That can hold because Ed25519
    // signing is deterministic.
    EXPECT_EQ(a->declaration(), b->declaration());
    EXPECT_EQ(a->certificate(), b->certificate());
    EXPECT_NE(material(8)->declaration().identityKey, a->declaration().identityKey);
}

TEST(EmergencyOwnKeys, RestoreRefusesInvalidSecrets)
{
    const auto pair = recipientPair(7);
    // Still a plain copy of the valid pair here. The variants below are copied from it before the
    // extra bytes are appended, so that step has to stay last.
    auto extraField = std::vector<std::uint8_t>(pair.view().begin(), pair.view().end());
    // An unclamped private key parses but serializes to other bytes: not the canonical form.
    auto unclamped = extraField;
    // Byte 37 is the first of the private key; clamping clears its three lowest bits and this sets
    // them.
    unclamped[37] |= 0x07;
    auto mismatched = extraField;
    const auto other = recipientPair(8);
    // Puts the public key of pair 8 in front of the private key of pair 7. Each half is valid
    // alone, so only deriving one from the other shows the mismatch.
    std::copy(other.data() + 2, other.data() + 35, mismatched.begin() + 2);
    auto zeroPrivate = extraField;
    std::fill(zeroPrivate.begin() + 37, zeroPrivate.end(), 0);
    extraField.insert(extraField.end(), {0x1a, 0x00});
    // Taken from the untouched pair, because extraField has its additional bytes by now.
    const std::vector<std::uint8_t> good(pair.view().begin(), pair.view().end());

    const struct
    {
        const char *why;
        std::string account;
        // The rows give settings, root, device and pair, while restore takes the pair second. The
        // call below puts them in its order.
        std::vector<std::uint8_t> settings, root, device, pair;
        std::int64_t version, serial;
        const char *message;
    } cases[] = {
        {"settings key equals root seed", kAccount, filled(1), filled(1), filled(3), good, 1, 1,
            kInvalidOwnKeys},
        {"device seed equals root seed", kAccount, filled(1), filled(2), filled(2), good, 1, 1,
            kInvalidOwnKeys},
        {"device seed equals settings key", kAccount, filled(1), filled(2), filled(1), good, 1, 1,
            kInvalidOwnKeys},
        {"all-zero settings key", kAccount, filled(0), filled(2), filled(3), good, 1, 1,
            kInvalidOwnKeys},
        {"31-byte root seed", kAccount, filled(1), filled(2, 31), filled(3), good, 1, 1,
            kInvalidOwnKeys},
        {"pair with an extra field", kAccount, filled(1), filled(2), filled(3), extraField, 1, 1,
            kInvalidOwnKeys},
        {"pair not canonical", kAccount, filled(1), filled(2), filled(3), unclamped, 1, 1,
            kInvalidOwnKeys},
        {"public half of another key", kAccount, filled(1), filled(2), filled(3), mismatched, 1, 1,
            kInvalidOwnKeys},
        {"zero private key", kAccount, filled(1), filled(2), filled(3), zeroPrivate, 1, 1,
            kInvalidOwnKeys},
        {"version 0", kAccount, filled(1), filled(2), filled(3), good, 0, 1, kInvalidOwnKeys},
        {"serial 0", kAccount, filled(1), filled(2), filled(3), good, 1, 0, kInvalidOwnKeys},
        {"upper-case account", "0F1E2D3C-4B5A-4978-8796-A5B4C3D2E1F0", filled(1), filled(2),
            filled(3), good, 1, 1, kInvalidEmergencyId},
    };
    // Each row breaks one rule and keeps the rest valid. The upper-case account alone expects the
    // id message, since it fails as an id and not as a key.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(failureText([&] {
            EmergencyOwnKeys::instance()->restore(
                c.account, kDevice, c.settings, c.pair, c.root, c.device, c.version, c.serial);
        }),
            c.message);
    }
}

TEST(EmergencyOwnKeys, GeneratedMaterialIsFreshAndDerivesDeviceMaterialForTheAccount)
{
    const auto keys = EmergencyOwnKeys::instance();
    const auto first = keys->generate(kAccount, kDevice);
    EXPECT_EQ(first->recipientKeyVersion(), 1);
    EXPECT_EQ(first->serial(), 1);
    EXPECT_NE(first->declaration().rootPublicKey,
        keys->generate(kAccount, kDevice)->declaration().rootPublicKey);

    // Shared keys of the first device, raised to active version 4 so that the second device's
    // version can be told from the starting value 1.
    const auto raised = EmergencySharedKeys::fromBytes(kAccount, first->settingsKey().view(),
        first->recipientKeyPair().view(), 4, first->rootSeed().view());
    // The second device takes over the root, the recipient pair and version 4, but gets a device
    // key of its own and starts again at serial 1.
    const auto second = keys->generateForShared(*raised, kOtherDevice);
    EXPECT_EQ(second->serial(), 1);
    EXPECT_EQ(second->recipientKeyVersion(), 4);
    EXPECT_EQ(second->declaration().rootPublicKey, first->declaration().rootPublicKey);
    EXPECT_EQ(second->declaration().identityKey, first->declaration().identityKey);
    EXPECT_NE(second->certificate().publicKey, first->certificate().publicKey);

    raised->dispose();
    EXPECT_EQ(
        failureText([&] { keys->generateForShared(*raised, kOtherDevice); }), kInvalidOwnKeys);
}

TEST(EmergencyOwnMaterial, DisposeZeroesEverySecretAndKeepsThePublicStatements)
{
    const auto m = material();
    // Copied before disposal, so the later comparison does not read the object against itself.
    const auto declaration = m->declaration();
    m->dispose();
    // A second disposal must do no harm.
    m->dispose();
    EXPECT_TRUE(m->disposed());
    for (const auto *secret :
        {&m->settingsKey(), &m->rootSeed(), &m->deviceSeed(), &m->recipientKeyPair()})
        EXPECT_EQ(std::count(secret->data(), secret->data() + secret->size(), 0), secret->size());
    EXPECT_EQ(m->declaration(), declaration);
    EXPECT_EQ(failureText([&] { EmergencySharedKeys::fromOwn(*m); }), kInvalidSharedKeys);
}

TEST(EmergencySharedKeys, ListFormRoundTripsAndNamesItsFields)
{
    const auto m = material(7, 3);
    const auto shared = EmergencySharedKeys::fromOwn(*m);
    const auto list = shared->encodeQr();
    // The elements are the format number, the account, the settings key, the root seed, the
    // recipient pair and the active version. Each 32-byte secret takes 44 Base64 characters and
    // the 69-byte pair takes 92.
    ASSERT_EQ(list.size(), 6u);
    EXPECT_EQ(list[0], 1);
    EXPECT_EQ(list[1], kAccount);
    EXPECT_EQ(list[2].get<std::string>().size(), 44u);
    EXPECT_EQ(list[3].get<std::string>().size(), 44u);
    EXPECT_EQ(list[4].get<std::string>().size(), 92u);
    EXPECT_EQ(list[5], 3);

    const auto decoded = EmergencySharedKeys::decodeQr(list, kAccount);
    EXPECT_TRUE(decoded->settingsKey() == m->settingsKey());
    EXPECT_TRUE(decoded->rootSeed() == m->rootSeed());
    EXPECT_TRUE(decoded->recipientKeyPair() == m->recipientKeyPair());
    EXPECT_EQ(decoded->activeVersion(), 3);

    shared->dispose();
    EXPECT_EQ(failureText([&] { shared->encodeQr(); }), kInvalidSharedKeys);
}

TEST(EmergencySharedKeys, DecodeRefusesMalformedLists)
{
    const auto good = EmergencySharedKeys::fromOwn(*material())->encodeQr();
    // Copies the valid list and replaces one element, so good stays intact for the other rows.
    const auto with = [&](std::size_t index, nlohmann::json value) {
        auto list = good;
        list[index] = std::move(value);
        return list;
    };
    auto five = good;
    five.erase(five.end() - 1);
    auto seven = good;
    seven.push_back(1);
    std::string unpadded = good[2].get<std::string>();
    unpadded.back() = 'A'; // the padding character replaced: not Base64 of 32 bytes any more
    // Bytes of 0xfb encode as +/v7 repeated, so the standard text holds both characters that the
    // URL-safe alphabet replaces. With other bytes the two forms could be identical.
    std::string urlSafe = b64(filled(0xfb));
    std::replace(urlSafe.begin(), urlSafe.end(), '+', '-');
    std::replace(urlSafe.begin(), urlSafe.end(), '/', '_');
    const auto root = good[3];

    // The first row needs a check of the type: nlohmann::json treats 1.0 and 1 as equal, so
    // comparing values would accept it.
    const struct
    {
        const char *why;
        nlohmann::json value;
    } cases[] = {
        {"version as a real number", with(0, 1.0)},
        {"version 2", with(0, 2)},
        {"five elements", five},
        {"seven elements", seven},
        {"another account", with(1, kOtherAccount)},
        {"active version 0", with(5, 0)},
        {"active version as text", with(5, "1")},
        {"unpadded Base64", with(2, unpadded)},
        {"URL-safe Base64", with(2, urlSafe)},
        {"settings key equal to the root seed", with(2, root)},
        {"a map", nlohmann::json::object()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(failureText([&] { EmergencySharedKeys::decodeQr(c.value, kAccount); }),
            kInvalidSharedKeys);
    }
}

TEST(EmergencySharedKeys, FromBytesRefusesABrokenPairLayout)
{
    auto pair = recipientPair(7);
    // Byte 35 lies between the two keys, just after the public key ends at 34 and before the
    // private key starts at 37. Both keys stay intact and only the layout is wrong.
    pair.data()[35] = 0x13;
    EXPECT_EQ(failureText([&] {
        EmergencySharedKeys::fromBytes(kAccount, filled(1), pair.view(), 1, filled(2));
    }),
        kInvalidSharedKeys);
}

} // namespace
} // namespace emergency
