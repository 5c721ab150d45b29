// Curve25519 keys in libsignal's forms, agreement, and XEdDSA signatures.
#include "sigproto_test_util.h"

#include <gtest/gtest.h>
#include <memory>
#include <openssl/bn.h>
#include <sigproto/keys.h>

using namespace sigproto;
using sigproto::test::error_code_of;
using sigproto::test::hex;
using sigproto::test::to_hex;

TEST(PublicKey, ParsesLibsignalFormAndRejectsMalformedEncodings)
{
    SeededRng rng(1);
    const auto key = KeyPair::generate(rng).public_key;
    Bytes longer = key.serialize();
    longer.push_back(0xaa);
    EXPECT_EQ(
        PublicKey::deserialize(longer).serialize(), key.serialize()); // trailing bytes dropped

    // The bad inputs are picked so that one check decides each. 0x06 heads a full 33 bytes, so
    // only its type can be at fault, while the short ones keep a good type byte and fail on
    // length. Empty input has no type byte to judge and gets a code of its own.
    const Bytes serialized = key.serialize();
    Bytes wrong_type = serialized;
    wrong_type[0] = 0x06;
    const struct
    {
        const char *why;
        Bytes input;
        ErrorCode code;
    } cases[] = {
        {"empty", {}, ErrorCode::NoKeyTypeIdentifier},
        {"unknown type byte", wrong_type, ErrorCode::BadKeyType},
        {"one byte short", Bytes(serialized.begin(), serialized.end() - 1),
            ErrorCode::BadKeyLength},
        {"type byte only", {0x05}, ErrorCode::BadKeyLength},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(error_code_of([&] { PublicKey::deserialize(c.input); }), c.code);
    }
}

// u' = 1/u: the key plus the point of order 2. Same agreements with clamped scalars, other bytes.
Bytes moved_by_order_two(const PublicKey &key)
{
    // The field prime 2^255 - 19 in little-endian order: 0xed comes first and 0x7f last.
    const Bytes p = hex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
    using Bn = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), &BN_CTX_free);
    Bn u(BN_lebin2bn(key.djb().data(), 32, nullptr), &BN_free);
    Bn prime(BN_lebin2bn(p.data(), 32, nullptr), &BN_free);
    // The inverse is written back into u. Zero has no inverse modulo the prime, so the key must
    // have a nonzero u, as the generated key passed here does.
    BN_mod_inverse(u.get(), u.get(), prime.get(), ctx.get());
    // Filling with 0x05 sets the type byte. The padded write then covers the other 32 bytes and
    // keeps the width fixed even when 1/u has leading zeros.
    Bytes out(33, 0x05);
    BN_bn2lebinpad(u.get(), out.data() + 1, 32);
    return out;
}

TEST(PublicKey, TorsionFreeOnlyInThePrimeOrderSubgroup)
{
    SeededRng rng(4);
    const auto pair = KeyPair::generate(rng);
    const auto moved = PublicKey::deserialize(moved_by_order_two(pair.public_key));
    ASSERT_NE(moved, pair.public_key);
    // A clamped scalar is a multiple of 8, so the added point of order 2 contributes nothing to
    // the product and the peer reaches the same secret from either key.
    const auto peer = KeyPair::generate(rng);
    // Why it matters: both give the same secret, so only the check tells them apart.
    EXPECT_EQ(to_hex(peer.private_key.agree(moved).view()),
        to_hex(peer.private_key.agree(pair.public_key).view()));

    // Takes u as 64 hex digits in little-endian order and puts the type byte in front. Small
    // values therefore start with their own byte: "01" and 62 zeros is u = 1.
    auto key = [](const std::string &u) { return PublicKey::deserialize(hex("05" + u)); };
    const std::string zero(64, '0');
    // The value for u = -1 is the prime less one, 0xec where the prime has 0xed. The map to
    // Edwards form, y = (u - 1)/(u + 1), divides by zero there, so this case must be answered
    // without relying on that division.
    const struct
    {
        const char *why;
        PublicKey key;
        bool torsion_free;
    } cases[] = {
        {"generated key", pair.public_key, true},
        {"moved by the point of order 2", moved, false},
        {"u = 0 (order 2)", key(zero), false},
        {"u = 1 (order 4)", key("01" + zero.substr(2)), false},
        {"u = -1 (no Edwards point)",
            key("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"), false},
        {"u = 2 (on the twist)", key("02" + zero.substr(2)), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(c.key.is_torsion_free(), c.torsion_free);
    }
}

TEST(PrivateKey, ClampsOnDeserializeAndRefusesOtherLengths)
{
    // With all bits set, the result shows just what clamping clears: the low three bits of the
    // first byte (0xff to 0xf8) and the top bit of the last (0xff to 0x7f).
    const Bytes ones(32, 0xff);
    EXPECT_EQ(to_hex(PrivateKey::deserialize(ones).serialize().view()),
        "f8ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
    // Lengths one below and one above 32. Unlike a public key, a private key with a trailing byte
    // is refused, not trimmed.
    EXPECT_EQ(
        error_code_of([] { PrivateKey::deserialize(Bytes(31, 1)); }), ErrorCode::BadKeyLength);
    EXPECT_EQ(
        error_code_of([] { PrivateKey::deserialize(Bytes(33, 1)); }), ErrorCode::BadKeyLength);
}

TEST(PrivateKey, AgreesWithThePeerAndRefusesSmallOrderPoints)
{
    SeededRng rng(2);
    const auto a = KeyPair::generate(rng), b = KeyPair::generate(rng);
    EXPECT_EQ(to_hex(a.private_key.agree(b.public_key).view()),
        to_hex(b.private_key.agree(a.public_key).view()));
    // u = 0 and u = 1 are of small order: the shared secret would be all zero.
    for (const char *point : {"0000000000000000000000000000000000000000000000000000000000000000",
             "0100000000000000000000000000000000000000000000000000000000000000"}) {
        SCOPED_TRACE(point);
        // from_djb takes the bare 32 bytes without a type byte, so the points go in as they stand.
        EXPECT_EQ(error_code_of([&] { a.private_key.agree(PublicKey::from_djb(hex(point))); }),
            ErrorCode::InvalidKeyAgreement);
    }
}

TEST(Xeddsa, SignaturesVerifyAreRandomizedAndBindKeyAndMessage)
{
    SeededRng rng(3);
    const auto pair = KeyPair::generate(rng);
    const auto other = KeyPair::generate(rng);
    for (std::size_t length : {0u, 1u, 64u, 1000u}) {
        SCOPED_TRACE(length);
        const Bytes message(length, 0x5a);
        const auto sig = pair.private_key.sign(message, rng);
        ASSERT_EQ(sig.size(), 64u);
        EXPECT_TRUE(pair.public_key.verify(message, sig));
        // Signing the same message again draws fresh randomness from rng, so the bytes differ
        // although both signatures are made with one key.
        EXPECT_NE(sig, pair.private_key.sign(message, rng));
        EXPECT_FALSE(other.public_key.verify(message, sig));
        // An appended zero byte changes even the empty message, which has no byte to flip.
        Bytes altered = message;
        altered.push_back(0);
        EXPECT_FALSE(pair.public_key.verify(altered, sig));
        // These are the first and last bytes of the two 32-byte halves of the signature, the point
        // R and the scalar s. At byte 63 the mask hits the highest bit of the little-endian s.
        for (std::size_t byte : {0u, 31u, 32u, 63u}) {
            Bytes flipped = sig;
            flipped[byte] ^= byte == 63 ? 0x80 : 0x01;
            EXPECT_FALSE(pair.public_key.verify(message, flipped)) << "flipped byte " << byte;
        }
        // A signature of the wrong length gives false, not an exception.
        EXPECT_FALSE(pair.public_key.verify(message, Bytes(sig.begin(), sig.end() - 1)));
    }
}

TEST(IdentityKeyPair, RoundTripsItsSixtyNineBytesAndDropsWhatItDoesNotKnow)
{
    SeededRng rng(4);
    const auto pair = IdentityKeyPair::generate(rng);
    const auto bytes = pair.serialize();
    // Two fields of tag, length and data: 2 + 33 for the public key with its type byte, and 2 + 32
    // for the private key.
    ASSERT_EQ(bytes.size(), 69u);
    EXPECT_EQ(to_hex(bytes.view()).substr(0, 6), "0a2105");
    // Hex offset 70 is byte 35, just after the public key field. 0x12 is field 2 with a length,
    // and 0x20 says 32 bytes follow.
    EXPECT_EQ(to_hex(bytes.view()).substr(70, 4), "1220");
    EXPECT_EQ(to_hex(IdentityKeyPair::deserialize(bytes.view()).serialize().view()),
        to_hex(bytes.view()));

    Bytes extended = test::copy_of(bytes.view());
    extended.insert(extended.end(), {0x18, 0x01}); // field 3, varint 1
    EXPECT_EQ(
        to_hex(IdentityKeyPair::deserialize(extended).serialize().view()), to_hex(bytes.view()));

    // The private key field still announces 32 bytes but 31 are left, so the protobuf decoder
    // fails before a key length can be checked.
    Bytes truncated = test::copy_of(bytes.view());
    truncated.pop_back();
    EXPECT_EQ(error_code_of([&] { IdentityKeyPair::deserialize(truncated); }),
        ErrorCode::InvalidProtobufEncoding);
}
