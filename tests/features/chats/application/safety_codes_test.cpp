// Safety codes checked against values computed apart from this code (the iterated SHA-512 of both
// identities, the display digits and the scannable encoding written out by hand).
#include "features/chats/application/safety_codes.h"

#include <gtest/gtest.h>

using namespace chats;

namespace {

const std::string kAccount = "a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d";
const std::string kPeer = "5e6f7a8b-9c0d-4e1f-a2b3-c4d5e6f7a8b9";
// Type byte 5 and the bytes 1..32, and type byte 5 and the bytes 101..132.
const std::string kOwnKey = "BQECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g";
const std::string kRemoteKey = "BWVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7fH1+f4CBgoOE";
const std::string kDisplay = "690364529040596495426538122667827955214283140862278475280268";
const std::string kOwnScannable
    = "CAISIgogAZ7UVOv4AlWTbgQzCMnEahgBhVPU83G/MIR2n//Mpm8aIgogVuvg2czIt"
      "qPE6rnDvbk0U91gHmbiH3sHRceGfOALZs4=";
const std::string kPeerScannable
    = "CAISIgogVuvg2czItqPE6rnDvbk0U91gHmbiH3sHRceGfOALZs4aIgogAZ7UVOv4"
      "AlWTbgQzCMnEahgBhVPU83G/MIR2n//Mpm8=";

} // namespace

TEST(SafetyCodes, MatchFixedValuesAndAreTheSameNumberOnBothSides)
{
    const auto ours = computeSafetyCodes(kAccount, kOwnKey, kPeer, kRemoteKey);
    EXPECT_EQ(ours.display, kDisplay);
    EXPECT_EQ(ours.scannable, kOwnScannable);

    const auto theirs = computeSafetyCodes(kPeer, kRemoteKey, kAccount, kOwnKey);
    EXPECT_EQ(theirs.display, kDisplay);
    EXPECT_EQ(theirs.scannable, kPeerScannable);

    EXPECT_TRUE(matchesScannedCode(ours.scannable, theirs.scannable));
    EXPECT_TRUE(matchesScannedCode(theirs.scannable, ours.scannable));
}

TEST(SafetyCodes, OnlyThePeersCodeOfTheSameIdentitiesMatches)
{
    const auto ours = computeSafetyCodes(kAccount, kOwnKey, kPeer, kRemoteKey);
    // The same identities with the peer's key replaced: someone in between.
    const auto swapped = computeSafetyCodes(kPeer, kOwnKey, kAccount, kRemoteKey);
    auto versionOne = kPeerScannable;
    versionOne[2] = 'E'; // CAIS -> CAES: the version field now reads 1
    const struct
    {
        const char *name;
        std::string scanned;
    } cases[] = {
        {"our own code", ours.scannable},
        {"a code of other identities", swapped.scannable},
        {"not Base64", "это не код"},
        {"empty", ""},
        {"Base64 of no code", "AAAA"},
        {"truncated", kPeerScannable.substr(0, 40)},
        {"another version", versionOne},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(matchesScannedCode(ours.scannable, c.scanned));
    }
    EXPECT_FALSE(matchesScannedCode("не код", kPeerScannable));
}

TEST(SafetyCodes, RefuseKeysThatAreNotIdentityKeys)
{
    // Empty, not Base64, too short, and a key of another type.
    const std::vector<std::string> keys {"", "не Base64", "BQECAwQF", "C" + kOwnKey.substr(1)};
    for (const auto &key : keys) {
        SCOPED_TRACE(key);
        EXPECT_ANY_THROW(computeSafetyCodes(kAccount, key, kPeer, kRemoteKey));
        EXPECT_ANY_THROW(computeSafetyCodes(kAccount, kOwnKey, kPeer, key));
    }
}

TEST(SafetyCodes, TheCacheRecomputesOnlyWhenAKeyChanged)
{
    SafetyCodeCache cache(kAccount);
    const auto first = cache.codes(kPeer, kOwnKey, kRemoteKey);
    EXPECT_EQ(first.display, kDisplay);
    EXPECT_EQ(cache.codes(kPeer, kOwnKey, kRemoteKey), first);

    // The peer's key changed: new codes, and the old scannable code no longer matches theirs.
    const auto changed = cache.codes(kPeer, kOwnKey, kOwnKey);
    EXPECT_NE(changed.display, first.display);
    EXPECT_NE(changed.scannable, first.scannable);
    EXPECT_FALSE(matchesScannedCode(
        first.scannable, computeSafetyCodes(kPeer, kOwnKey, kAccount, kOwnKey).scannable));
    EXPECT_EQ(cache.codes(kPeer, kOwnKey, kRemoteKey), first);
}

TEST(SafetyCodes, EmojiPreviewOfTheNumber)
{
    EXPECT_EQ(safetyEmojiIndices(kDisplay), (SafetyEmojiIndices {17, 6, 62, 61, 38, 34, 4}));
    EXPECT_EQ(
        safetyEmojiIndices(std::string(60, '0')), (SafetyEmojiIndices {2, 30, 5, 9, 29, 50, 10}));

    const std::string digits59 = kDisplay.substr(0, 59);
    const std::string refused[] = {digits59, kDisplay + "1", digits59 + " ", digits59 + "a", "",
        digits59 + "\xD9", // a byte that is no digit in any reading
        std::string("٠") + kDisplay.substr(0, 58)}; // an Arabic-Indic digit, two bytes
    for (const auto &code : refused) {
        SCOPED_TRACE(code);
        try {
            safetyEmojiIndices(code);
            ADD_FAILURE() << "accepted";
        } catch (const InvalidSafetyCode &failure) {
            EXPECT_EQ(failure.message(), "Неверный код безопасности.");
        }
    }
}

TEST(SafetyCodes, SixBytesMakeSevenIndicesMostSignificantBitFirst)
{
    const std::uint8_t bytes[] = {0xFF, 0x00, 0xAA, 0x55, 0x0F, 0xF0};
    EXPECT_EQ(
        SasVerification::emojiIndices(bytes), (SafetyEmojiIndices {63, 48, 2, 42, 21, 16, 63}));
    // The low six bits of the last byte are not used.
    const std::uint8_t low[] = {0, 0, 0, 0, 0, 0x3F};
    EXPECT_EQ(SasVerification::emojiIndices(low), (SafetyEmojiIndices {}));
    const std::uint8_t five[] = {1, 2, 3, 4, 5};
    const std::uint8_t seven[] = {1, 2, 3, 4, 5, 6, 7};
    EXPECT_THROW(SasVerification::emojiIndices(five), SasRejected);
    EXPECT_THROW(SasVerification::emojiIndices(seven), SasRejected);
    EXPECT_THROW(SasVerification::emojiIndices({}), SasRejected);
}
