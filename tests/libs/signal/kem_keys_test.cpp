// KEM keys as libsignal serializes them: type byte 0x08, exact lengths, and the error codes that
// malformed keys and ciphertexts give.
#include "sigproto_test_util.h"

#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <sigproto/errors.h>
#include <sigproto/kem.h>
#include <string>

using sigproto::Bytes;
using sigproto::ByteView;
using sigproto::ErrorCode;
using sigproto::KemKeyPair;
using sigproto::KemPublicKey;
using sigproto::KemSecretKey;

namespace {

using sigproto::test::copy_of;
using sigproto::test::error_code_of;

// Cuts from the end or pads with zeros. The leading type byte survives for a nonzero size, so the
// length is what makes the result invalid.
Bytes resized(Bytes b, std::size_t size)
{
    b.resize(size, 0);
    return b;
}

// Swaps the type byte and leaves the length alone; b must not be empty.
Bytes retyped(Bytes b, std::uint8_t type)
{
    b[0] = type;
    return b;
}

// GoogleTest builds a new fixture for each test, so every test starts from seed 42 and the same
// key pair. Members are initialized in declaration order: rng has to stay above pair, which draws
// from it.
class KemKeysTest : public ::testing::Test
{
protected:
    sigproto::SeededRng rng {42};
    KemKeyPair pair = KemKeyPair::generate(rng);
};

} // namespace

TEST_F(KemKeysTest, SerializedFormsHaveTypeByteAndLibsignalSizes)
{
    const Bytes pk = pair.public_key().serialize();
    const auto sk = pair.secret_key().serialize();
    // Public key: 1 type byte, 4 * 384 bytes of vector and a 32-byte seed. Secret key: 1 type
    // byte, the 1536-byte secret vector, the 1568-byte public key, and two 32-byte values, the
    // public key's hash and the rejection seed.
    EXPECT_EQ(pk.size(), 1569u);
    EXPECT_EQ(sk.size(), 3169u);
    EXPECT_EQ(pk[0], 0x08);
    EXPECT_EQ(sk.view()[0], 0x08);
    // The secret key embeds the public key after the 1536-byte secret vector.
    EXPECT_TRUE(std::equal(pk.begin() + 1, pk.end(), sk.view().begin() + 1 + 1536));

    // Rebuilding the pair from its serialized halves must reproduce both byte for byte, and the
    // key's own equality must agree with that.
    const auto again = KemKeyPair::from_public_and_secret(pk, sk.view());
    EXPECT_EQ(again.public_key().serialize(), pk);
    EXPECT_EQ(copy_of(again.secret_key().serialize().view()), copy_of(sk.view()));
    EXPECT_TRUE(again.public_key() == pair.public_key());
}

TEST_F(KemKeysTest, EncapsulatedSecretIsRecoveredOnlyByTheMatchingKey)
{
    const auto enc = pair.public_key().encapsulate(rng);
    EXPECT_EQ(enc.ciphertext.size(), 1569u);
    EXPECT_EQ(enc.ciphertext[0], 0x08);
    EXPECT_EQ(enc.shared_secret.size(), 32u);
    EXPECT_EQ(copy_of(pair.secret_key().decapsulate(enc.ciphertext).view()),
        copy_of(enc.shared_secret.view()));

    // Fresh randomness every time.
    const auto enc2 = pair.public_key().encapsulate(rng);
    EXPECT_NE(enc2.ciphertext, enc.ciphertext);
    EXPECT_NE(copy_of(enc2.shared_secret.view()), copy_of(enc.shared_secret.view()));

    // Another key, or a tampered ciphertext, gives an unrelated secret and no error (implicit
    // rejection); the rejection secret is stable so both ends fail the same way every time.
    const KemKeyPair other = KemKeyPair::generate(rng);
    EXPECT_NE(copy_of(other.secret_key().decapsulate(enc.ciphertext).view()),
        copy_of(enc.shared_secret.view()));
    // The offsets start at 1 because byte 0 is the type, where a change would give an error
    // instead of a rejection secret. Offset 1568 is the last byte; it and 1000 fall in the two
    // different parts of the ciphertext.
    for (std::size_t at : {std::size_t {1}, std::size_t {1000}, std::size_t {1568}}) {
        SCOPED_TRACE("flipped byte " + std::to_string(at));
        Bytes tampered = enc.ciphertext;
        tampered[at] ^= 0x01;
        const Bytes first = copy_of(pair.secret_key().decapsulate(tampered).view());
        EXPECT_NE(first, copy_of(enc.shared_secret.view()));
        // Decapsulating the same tampered bytes again must give the same secret: rejection is
        // derived from key and ciphertext, with no fresh randomness.
        EXPECT_EQ(copy_of(pair.secret_key().decapsulate(tampered).view()), first);
    }
}

TEST_F(KemKeysTest, SeededGenerationIsReproducible)
{
    // Two generators with equal seeds, rather than one used twice, because a draw advances the
    // generator's state.
    sigproto::SeededRng a(9), b(9);
    EXPECT_EQ(KemKeyPair::generate(a).public_key().serialize(),
        KemKeyPair::generate(b).public_key().serialize());
}

TEST_F(KemKeysTest, RejectsMalformedKeysAndCiphertexts)
{
    const Bytes pk = pair.public_key().serialize();
    const Bytes sk = copy_of(pair.secret_key().serialize().view());
    const Bytes ct = pair.public_key().encapsulate(rng).ciphertext;
    // The returned closures hold their own copy of the bytes. The table below passes temporaries
    // that are gone before the cases run, so capturing them by reference would leave the closures
    // dangling.
    const auto parse_pk = [](const Bytes &b) { return [b] { KemPublicKey::deserialize(b); }; };
    const auto parse_sk = [](const Bytes &b) { return [b] { KemSecretKey::deserialize(b); }; };
    // This one also captures the fixture, as it needs the secret key in pair.
    const auto decaps
        = [this](const Bytes &b) { return [this, b] { pair.secret_key().decapsulate(b); }; };

    // The rows also fix the order of the checks: empty input first, then type, then length. The
    // ciphertext without its type byte is both mistyped and one byte short, and has to report the
    // type. That row needs the first raw ciphertext byte to differ from 0x08, which the fixed seed
    // keeps stable. Public keys and ciphertexts share the length 1569 but have separate length
    // errors.
    const struct
    {
        const char *why;
        std::function<void()> run;
        ErrorCode code;
    } cases[] = {
        {"empty public key", parse_pk({}), ErrorCode::NoKeyTypeIdentifier},
        {"public key of ML-KEM-1024 (0x0a, not built)", parse_pk(retyped(pk, 0x0a)),
            ErrorCode::BadKEMKeyType},
        {"public key of Kyber768 (0x07, not built)", parse_pk(retyped(pk, 0x07)),
            ErrorCode::BadKEMKeyType},
        {"public key one byte short", parse_pk(resized(pk, 1568)), ErrorCode::BadKEMKeyLength},
        {"public key one byte long", parse_pk(resized(pk, 1570)), ErrorCode::BadKEMKeyLength},
        {"type byte only", parse_pk({0x08}), ErrorCode::BadKEMKeyLength},
        {"secret key given as public key", parse_pk(sk), ErrorCode::BadKEMKeyLength},
        {"empty secret key", parse_sk({}), ErrorCode::NoKeyTypeIdentifier},
        {"secret key with bad type", parse_sk(retyped(sk, 0x05)), ErrorCode::BadKEMKeyType},
        {"secret key one byte short", parse_sk(resized(sk, 3168)), ErrorCode::BadKEMKeyLength},
        {"public key given as secret key", parse_sk(pk), ErrorCode::BadKEMKeyLength},
        {"empty ciphertext", decaps({}), ErrorCode::NoKeyTypeIdentifier},
        {"ciphertext with bad type", decaps(retyped(ct, 0x0a)), ErrorCode::BadKEMKeyType},
        {"ciphertext one byte short", decaps(resized(ct, 1568)), ErrorCode::BadKEMCiphertextLength},
        {"ciphertext one byte long", decaps(resized(ct, 1570)), ErrorCode::BadKEMCiphertextLength},
        {"ciphertext without its type byte", decaps(Bytes(ct.begin() + 1, ct.end())),
            ErrorCode::BadKEMKeyType},
    };
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the trace names
    // the row that failed.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(error_code_of(c.run), c.code);
    }
}
