// Pre-key records: libsignal's sizes and field layout, round trips, malformed input.
#include "sigproto_test_util.h"

#include <gtest/gtest.h>
#include <sigproto/records.h>

using namespace sigproto;
using sigproto::test::error_code_of;
using sigproto::test::to_hex;

TEST(PreKeyRecords, HaveLibsignalSizesAndRoundTripByteForByte)
{
    SeededRng rng(10);
    const auto identity = IdentityKeyPair::generate(rng);
    const auto ec = KeyPair::generate(rng);
    const PreKeyRecord pre(PreKeyId {1}, ec);
    // The signature covers the serialized public key with its type byte, so the check after the
    // round trip must use the same form.
    const auto signature = identity.sign(ec.public_key.serialize(), rng);
    const SignedPreKeyRecord signed_pre(
        SignedPreKeyId {1}, Timestamp {1700000000123}, ec, signature);
    const auto kyber
        = KyberPreKeyRecord::generate(KyberPreKeyId {1}, Timestamp {1700000000123}, identity, rng);

    const auto pre_bytes = pre.serialize();
    const auto signed_bytes = signed_pre.serialize();
    const auto kyber_bytes = kyber.serialize();
    // The id takes 2 bytes, the public key 2 + 33 and the private key 2 + 32, which makes 71. The
    // signed record adds a 2 + 64 byte signature and a 9-byte fixed64 timestamp: 146. For
    // Kyber1024 the keys with their type bytes are 1569 and 3169 long, each behind 3 bytes of tag
    // and length: 2 + 1572 + 3172 + 66 + 9 = 4821.
    EXPECT_EQ(pre_bytes.size(), 71u);
    EXPECT_EQ(signed_bytes.size(), 146u);
    EXPECT_EQ(kyber_bytes.size(), 4821u);

    EXPECT_EQ(to_hex(PreKeyRecord::deserialize(pre_bytes.view()).serialize().view()),
        to_hex(pre_bytes.view()));
    const auto signed_back = SignedPreKeyRecord::deserialize(signed_bytes.view());
    EXPECT_EQ(to_hex(signed_back.serialize().view()), to_hex(signed_bytes.view()));
    // The value needs more than 32 bits and is no whole second, so a narrowed or rounded timestamp
    // would show.
    EXPECT_EQ(signed_back.timestamp().millis, 1700000000123u);
    EXPECT_TRUE(identity.public_key().verify(
        signed_back.public_key().serialize(), signed_back.signature()));
    const auto kyber_back = KyberPreKeyRecord::deserialize(kyber_bytes.view());
    EXPECT_EQ(to_hex(kyber_back.serialize().view()), to_hex(kyber_bytes.view()));
    EXPECT_TRUE(
        identity.public_key().verify(kyber_back.public_key().serialize(), kyber_back.signature()));
}

TEST(PreKeyRecords, RejectTruncatedAndKeylessInput)
{
    SeededRng rng(11);
    const auto bytes = PreKeyRecord(PreKeyId {7}, KeyPair::generate(rng)).serialize();
    // Empty input is a valid protobuf message with no fields, so it decodes and fails only at the
    // missing public key. The cut record fails earlier, in the decoder, as its last field
    // announces 32 bytes and has 29.
    const struct
    {
        const char *why;
        Bytes input;
        ErrorCode code;
    } cases[] = {
        {"empty record has no keys", {}, ErrorCode::NoKeyTypeIdentifier},
        {"cut inside the private key", Bytes(bytes.view().begin(), bytes.view().end() - 3),
            ErrorCode::InvalidProtobufEncoding},
        {"id only", {0x08, 0x07}, ErrorCode::NoKeyTypeIdentifier},
        {"group wire type", {0x0b}, ErrorCode::InvalidProtobufEncoding},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(error_code_of([&] { PreKeyRecord::deserialize(c.input); }), c.code);
    }
}
