/*
 * Pins down the derivation and sealing primitives the history is built on. Fixed vectors from an
 * independent tool fix the exact bytes; the other tests cover what must be refused, how large a
 * box is and which key lengths are allowed. A box opens only with the key and the label it was
 * sealed with, so a label ties a ciphertext to its purpose.
 */
#include "features/history/crypto/history_crypto.h"
#include "history_test_support.h"
#include "history_vectors.h"

#include <stdexcept>

namespace history::test {
namespace {

// The same text for altered, truncated and mislabelled boxes and for a wrong key, so the failure
// does not tell which it was.
const char kDamaged[] = "Зашифрованные данные истории повреждены.";

TEST(HistoryCrypto, DerivationsMatchTheIndependentlyComputedValues)
{
    const auto crypto = HistoryCrypto::instance();
    for (const auto &v : kDeriveVectors) {
        SCOPED_TRACE(v.label);
        const auto key = fromHex(v.keyHex);
        const auto pin = fromHex(v.pinHex);
        // A vector with an empty PIN field belongs to the derivation without a PIN; the others mix
        // the PIN in.
        const auto out = std::string(v.pinHex).empty() ? crypto->derive(key, v.label)
                                                       : crypto->deriveWithPin(key, pin, v.label);
        EXPECT_EQ(toHex(out.view()), v.expectedHex);
    }
}

TEST(HistoryCrypto, OpensBoxesSealedByTheIndependentTool)
{
    const auto crypto = HistoryCrypto::instance();
    for (const auto &v : kSealVectors) {
        SCOPED_TRACE(v.label);
        const auto opened = crypto->open(fromHex(v.keyHex), fromHex(v.sealedHex), v.label);
        EXPECT_EQ(toHex(opened.view()), v.plainHex);
    }
}

TEST(HistoryCrypto, RefusesTamperedTruncatedAndMislabelledBoxes)
{
    const auto crypto = HistoryCrypto::instance();
    const auto &v = kSealVectors[1];
    const auto key = fromHex(v.keyHex);
    const auto sealed = fromHex(v.sealedHex);
    // Works on its own copy, so the sound box stays intact for the cases that alter something
    // else.
    auto flip = [&](std::size_t at) {
        auto copy = sealed;
        copy[at] ^= 0x01;
        return copy;
    };
    // Each case departs from a sound box, label and key in one respect. The 39-byte box is one
    // byte short of the fixed overhead of 40, so it could not hold even an empty plaintext.
    const struct
    {
        const char *why;
        std::vector<std::uint8_t> box;
        std::string label;
        std::vector<std::uint8_t> key;
    } cases[] = {
        {"nonce altered", flip(0), v.label, key},
        {"ciphertext altered", flip(30), v.label, key},
        {"tag altered", flip(sealed.size() - 1), v.label, key},
        {"label differs in one character", sealed, std::string(v.label).replace(5, 1, "X"), key},
        {"label empty", sealed, "", key},
        {"wrong key", sealed, v.label, fromHex(kSealVectors[0].keyHex)},
        {"truncated by one byte", std::vector(sealed.begin(), sealed.end() - 1), v.label, key},
        {"39 bytes", std::vector<std::uint8_t>(39, 7), v.label, key},
        {"empty", {}, v.label, key},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(failureOf([&] { crypto->open(c.key, c.box, c.label); }), kDamaged);
    }
}

TEST(HistoryCrypto, SealsWithAFreshNonceAndFortyBytesOfOverhead)
{
    const auto crypto = HistoryCrypto::instance();
    const auto key = filled(3);
    // An empty plaintext is valid input: the box is then nothing but overhead, and it opens to
    // empty again.
    const auto empty = crypto->seal(key.view(), {}, "vesk/test/v1");
    EXPECT_EQ(empty.size(), 40u);
    EXPECT_TRUE(crypto->open(key.view(), empty, "vesk/test/v1").empty());

    const std::vector<std::uint8_t> plain {1, 2, 3, 4, 5};
    const auto a = crypto->seal(key.view(), plain, "vesk/test/v1");
    const auto b = crypto->seal(key.view(), plain, "vesk/test/v1");
    EXPECT_EQ(a.size(), plain.size() + 40);
    // The same key, text and label give different boxes, because a new nonce is drawn for each
    // seal. Boxes can therefore not be compared to find out whether their contents match.
    EXPECT_NE(a, b);
    EXPECT_EQ(toHex(crypto->open(key.view(), a, "vesk/test/v1").view()), "0102030405");
    EXPECT_EQ(toHex(crypto->open(key.view(), b, "vesk/test/v1").view()), "0102030405");
}

TEST(HistoryCrypto, DeriveWithAnEmptyPinEqualsDerive)
{
    const auto crypto = HistoryCrypto::instance();
    const auto key = filled(9);
    // An empty PIN adds nothing to the derivation, so the two calls can stand in for each other
    // when there is no PIN.
    EXPECT_EQ(crypto->deriveWithPin(key.view(), {}, "vesk/x/v1"),
        crypto->derive(key.view(), "vesk/x/v1"));
}

TEST(HistoryCrypto, RefusesKeysOfTheWrongLengthBeforeAnyWork)
{
    const auto crypto = HistoryCrypto::instance();
    // Lengths just outside the limits: derivation takes keys of 16 to 64 bytes, sealing and
    // opening exactly 32. A wrong length is a caller's error and throws std::out_of_range, unlike
    // a damaged box.
    const std::vector<std::uint8_t> k15(15, 1), k65(65, 1), k31(31, 1), k33(33, 1);
    EXPECT_THROW(crypto->derive(k15, "l"), std::out_of_range);
    EXPECT_THROW(crypto->derive(k65, "l"), std::out_of_range);
    EXPECT_THROW(crypto->deriveWithPin(k15, k31, "l"), std::out_of_range);
    EXPECT_THROW(crypto->seal(k31, k31, "l"), std::out_of_range);
    // The box is longer than the overhead, so its size is no reason to refuse it; the 33-byte key
    // is.
    EXPECT_THROW(crypto->open(k33, std::vector<std::uint8_t>(64), "l"), std::out_of_range);
    EXPECT_NO_THROW(crypto->derive(std::vector<std::uint8_t>(16, 1), "l"));
    EXPECT_NO_THROW(crypto->derive(std::vector<std::uint8_t>(64, 1), "l"));
}

TEST(HistoryCrypto, CreateYieldsOneSharedInstance)
{
    auto first = HistoryCrypto::create();
    // Started before the first is settled, so a second caller who arrives early must end up with
    // the same instance too.
    auto second = HistoryCrypto::create();
    const auto a = settle(std::move(first));
    const auto b = settle(std::move(second));
    ASSERT_TRUE(a.succeeded() && b.succeeded());
    EXPECT_EQ(a.value->get(), b.value->get());
    EXPECT_EQ(a.value->get(), HistoryCrypto::instance().get());
}

} // namespace
} // namespace history::test
