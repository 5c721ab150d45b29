// The shared account store's plaintext body: its bytes at their offsets for both formats, the
// texts its key and signature are bound to, and every layout break the reader refuses.
#include "features/emergency/crypto/emergency_account_body.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace emergency::test {
namespace {

using namespace emergency::account_body;
using Bytes = std::vector<std::uint8_t>;

// Sized by hand rather than from a constant, so a change to a field's width in the format shows up
// as a failure here.
Bytes filled(std::size_t n, std::uint8_t value)
{
    return Bytes(n, value);
}

// Each byte becomes two digits, high half first, so 0x7b gives "7b". Comparing text lets a failed
// check print readable bytes.
std::string hex(std::span<const std::uint8_t> bytes)
{
    static const char *digits = "0123456789abcdef";
    std::string out;
    for (const auto b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// A whole plaintext: the body and a signature of 0xee bytes.
Bytes plaintextOf(const Fields &fields)
{
    // The reader accepts this filler signature, so a refusal in these tests comes from the layout
    // and not from a signature check.
    const auto body = write(fields);
    Bytes out(body.view().begin(), body.view().end());
    out.insert(out.end(), kSignatureSize, 0xee);
    return out;
}

// Each fixed-size field has its own fill byte, so two fields written in the wrong order cannot
// compare equal.
const Bytes kSettings = filled(32, 0x11);
const Bytes kSeed = filled(32, 0x22);
const Bytes kPair = filled(69, 0x33);

} // namespace

TEST(EmergencyAccountBody, WritesBothFormatsByteForByte)
{
    const Bytes trust {'{', '}'};
    const Bytes state {'s', 't'};
    const auto one = write({0x0102030405060708ULL, kSettings, kSeed, kPair, trust, {}});
    // The size adds up as 1 format byte, 8 for the version, 32 + 32 + 69 for the fixed fields, 4
    // for the trust length and 2 for the trust: 148.
    ASSERT_EQ(one.size(), 148u);
    const auto bytes = one.view();
    // The format byte comes first, then the version with its highest byte leading.
    EXPECT_EQ(hex(bytes.first(9)), "010102030405060708");
    EXPECT_EQ(hex(bytes.subspan(9, 32)), hex(kSettings));
    EXPECT_EQ(hex(bytes.subspan(41, 32)), hex(kSeed));
    EXPECT_EQ(hex(bytes.subspan(73, 69)), hex(kPair));
    // The trust starts at 142 with a four-byte length of 2, then the two characters. Format 1 ends
    // right there, without a length for the absent state.
    EXPECT_EQ(hex(bytes.subspan(142)), "000000027b7d");

    // Nothing asks for format 2 here. The writer picks it because the receiver state is not empty,
    // and appends a second length and the text: 148 + 4 + 2 = 154.
    const auto two = write({1, kSettings, kSeed, kPair, trust, state});
    ASSERT_EQ(two.size(), 154u);
    EXPECT_EQ(two.view()[0], 2);
    EXPECT_EQ(hex(two.view().subspan(142)), "000000027b7d000000027374");

    // An empty peer trust is allowed: the smallest plaintext is 210 bytes.
    const auto smallest = plaintextOf({1, kSettings, kSeed, kPair, {}, {}});
    EXPECT_EQ(smallest.size(), kMinPlaintext);
    // The local variable hides the function of the same name, so the call has to be qualified.
    const auto read = account_body::read(smallest);
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->peerTrust.empty());
    EXPECT_TRUE(read->receiverState.empty());
}

TEST(EmergencyAccountBody, BindsTheContextAndTheKeyLabel)
{
    const std::string account = "0a1b2c3d-0000-4000-8000-00000000000f";
    EXPECT_EQ(context(account, 7, 12), "vesk/emergency-account-store/1|" + account + "|7|12");
    EXPECT_EQ(keyLabel(account, 7), "vesk/emergency-account-store/1|" + account + "|7|key");
    const Bytes body {9, 8};
    // The context is preceded by its length, 4 for "ab|c". This fixes where the context ends and
    // the body starts, even though the context may contain the separator itself.
    const auto message = signedMessage("ab|c", body);
    EXPECT_EQ(hex(message.view()), "00000004" + hex(Bytes {'a', 'b', '|', 'c'}) + "0908");
}

TEST(EmergencyAccountBody, ReadsFieldsAtTheirLimits)
{
    // Both limits are inclusive: a text of exactly the maximum size is still read. The refusals
    // one byte above are in the next test.
    const Bytes trust(kMaxPeerTrust, 'p');
    const Bytes state(kMaxReceiverState, 'r');
    const auto whole = plaintextOf({5, kSettings, kSeed, kPair, trust, state});
    const auto read = account_body::read(whole);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->activeVersion, 5u);
    EXPECT_EQ(read->peerTrust.size(), kMaxPeerTrust);
    EXPECT_EQ(read->receiverState.size(), kMaxReceiverState);
    EXPECT_EQ(hex(read->recipientKeyPair), hex(kPair));
}

TEST(EmergencyAccountBody, RefusesEveryBreakOfTheLayout)
{
    const Bytes trust {'{', '}'};
    const Bytes state {'s'};
    const auto one = plaintextOf({1, kSettings, kSeed, kPair, trust, {}});
    const auto two = plaintextOf({1, kSettings, kSeed, kPair, trust, state});
    // Takes the bytes by value, so the valid plaintext it starts from stays intact for the other
    // cases. The value is written highest byte first, as the reader expects.
    const auto setLength = [](Bytes bytes, std::size_t at, std::uint32_t value) {
        bytes[at] = value >> 24;
        bytes[at + 1] = (value >> 16) & 0xff;
        bytes[at + 2] = (value >> 8) & 0xff;
        bytes[at + 3] = value & 0xff;
        return bytes;
    };
    struct Case
    {
        const char *name;
        Bytes plaintext;
    };
    auto format0 = one;
    format0[0] = 0;
    auto format3 = one;
    format3[0] = 3;
    auto trailing = one;
    trailing.push_back(0);
    auto oneAsTwo = one;
    oneAsTwo[0] = 2;
    auto twoAsOne = two;
    twoAsOne[0] = 1;
    // In both plaintexts the trust length sits at 142 and the trust at 146 to 147. In the second
    // one the state length follows at 148 and its single byte at 152. Raising the trust length to
    // 3 or the state length to 2 therefore reaches one byte into the signature. The 209 bytes all
    // hold 1, so their format byte is valid and the size is what gets refused.
    const std::vector<Case> cases {
        {"format 0", format0},
        {"format 3", format3},
        {"a trailing byte", trailing},
        {"one byte short", Bytes(one.begin(), one.end() - 1)},
        {"shorter than 210 bytes", Bytes(209, 1)},
        {"trust running past the end", setLength(one, 142, 3)},
        {"trust above 16 MiB", setLength(one, 142, kMaxPeerTrust + 1)},
        {"format 2 with a receiver state of 0", setLength(two, 148, 0)},
        {"receiver state above 3 MiB", setLength(two, 148, kMaxReceiverState + 1)},
        {"receiver state running past the end", setLength(two, 148, 2)},
        {"format 1 carrying a state", twoAsOne},
        {"format 2 without one", oneAsTwo},
    };
    // The untouched plaintexts must open, or the refusals below would prove nothing about the
    // single change in each case.
    EXPECT_TRUE(account_body::read(one));
    EXPECT_TRUE(account_body::read(two));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(account_body::read(c.plaintext));
    }
}

} // namespace emergency::test
