// Split ML-KEM-768 encapsulation. Expected digests come from the independent package
// @noble/post-quantum 0.7.1: ml_kem768.keygen(d ‖ z) and encapsulate(ek ‖ ρ, m), its ciphertext
// cut after byte 960, and the header taken as ρ ‖ SHA3-256(ek ‖ ρ).
#include "kem/mlkem768.h"
#include "sigproto_test_util.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <string>

using sigproto::Bytes;
using sigproto::ByteView;
namespace mlkem = sigproto::detail::kem::mlkem768;

namespace {

using sigproto::test::to_hex;

// Gives 64 hex digits, so that long keys and ciphertexts can be compared with short constants.
std::string sha256(ByteView b)
{
    unsigned char d[32];
    unsigned int len = 0;
    EVP_Digest(b.data(), b.size(), d, &len, EVP_sha256(), nullptr);
    return to_hex({d, len});
}

// Byte i is i * mul + add modulo 256. With mul 7 and add 3 the bytes run 3, 10, 17 and so on,
// reach 255 at i = 36 and go on with 6.
Bytes pattern(std::size_t size, int mul, int add)
{
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i)
        out[i] = static_cast<std::uint8_t>(static_cast<int>(i) * mul + add);
    return out;
}

// The 64 bytes are the seed d ‖ z, so the keys are the same in every run; n = 0, 1 and 2 start the
// pattern at 3, 34 and 65.
mlkem::Keys keys_for(int n)
{
    return mlkem::generate(pattern(64, 7, n * 31 + 3));
}

} // namespace

TEST(MlKem768Split, MatchesReferencePackage)
{
    // The header and the shared secret are written out in full; the other four strings are SHA-256
    // digests of the values.
    const struct
    {
        const char *header, *ek, *dk, *ct1, *ct2, *ss;
    } cases[] = {
        {"3ee5535a7a0ac43a7f0dc9703d9ed4aba76c6e1224c7cb2eb9891c02469c255b8704366cb3600266741d07"
         "1206098b3211719161cc9bf4db681dd2f3b16a07fe",
            "2a622097f6b28390cc9c895de4c5609112776b7b40b64e0e781eba3a9d4455c2",
            "a9a9f7133cd517143948172a3c52f2d385de350711850c7f12f30a7bfe1169e7",
            "962f7443ae5d07959e86256724388ae34628d7a63e8e3f135bc740f308de0e4d",
            "9ae050aa6d8ae990fb2f71930a29b538e65a6fe397e22201eb96bf55bfd61ec1",
            "2c96a5929144a590a6dd1c6eac7787806368d50cabf409eac501ac6e64ef0a55"},
        {"c0fe6ddc20d7b22871ff22dcd206a9d56b8bcb8b0f31d0ce3f28349c7f866a8b47199a59012fa67957a60b"
         "67fdf9be94831d88ddf7fe3d62b6e834329f1c06aa",
            "a12a91dd516521fb90a0254fd93124d9f779c49b39052486110f388a0105aab9",
            "9bf004a933efd9d6e57de90f1822ce354b5a424aca3079b8ead4869e0a1642df",
            "cd58a26b14f76f1e22d71b89343bddb78b75b8c2daf655fd3f017e8e057182ff",
            "9728644ef59f1887ebc2805adb5738ae8c6098201d17a5dd19eec264c69747fe",
            "edf7f3ebad9071a756e4bd89abc145230a6e937f730fac6a26dddb4232d0ef41"},
        {"50cf144150138c72dd448919d32a7d297cf532ec09945760ebd73bb0e8263aed7f8f225ddff5656c922d02"
         "7285b2e2694ab9b7021137e2a4c4f38185026ab3d5",
            "f159c8461c900505797c53dfbddebf2d892abaa0b1e02654f9635b03bcc373a6",
            "a8a6f84df31e23dba69294adf9caaa02e7d930cc9a124b941b64ffca042e84d6",
            "3e4425d6c92d70323642c3ba6b188922027140c4bbd08909fd3aa3e44bc3cd11",
            "51c92640b510b4ed5e8e5f01b30b29085478c8552f2b9c9f18d5b146fdd75fd6",
            "9c36409d1f3a277f6fc6947dd59c6363236409b3d45afcd39f168ce8ecb214a9"},
    };
    for (int n = 0; n < 3; ++n) {
        SCOPED_TRACE("case " + std::to_string(n));
        const auto &c = cases[n];
        const auto keys = keys_for(n);
        EXPECT_EQ(to_hex(keys.header), c.header);
        EXPECT_EQ(sha256(keys.encapsulation_key), c.ek);
        EXPECT_EQ(sha256(keys.decapsulation_key.view()), c.dk);
        EXPECT_TRUE(mlkem::key_matches_header(keys.encapsulation_key, keys.header));

        // The first half needs just the header, not the encapsulation key, and already yields the
        // shared secret. Its 32 bytes of randomness are a pattern starting at 9, 14 or 19, so the
        // result can be compared.
        const auto first = mlkem::encapsulate1(keys.header, pattern(32, 11, n * 5 + 9));
        // A wrong size ends the test here, before the state is handed to the second half.
        ASSERT_EQ(first.state.size(), mlkem::kEncapsStateSize);
        EXPECT_EQ(sha256(first.ciphertext1), c.ct1);
        EXPECT_EQ(to_hex(first.shared_secret.view()), c.ss);
        // The second half takes the full key together with the state kept from the first.
        const Bytes ct2 = mlkem::encapsulate2(keys.encapsulation_key, first.state.view());
        EXPECT_EQ(sha256(ct2), c.ct2);
        EXPECT_EQ(
            to_hex(
                mlkem::decapsulate(keys.decapsulation_key.view(), first.ciphertext1, ct2).view()),
            c.ss);
    }
}

// Peers that stored the state with every coefficient byte-swapped still finish correctly; so
// do states whose coefficients are not reduced, as long as they are right modulo q.
TEST(MlKem768Split, StateForms)
{
    const auto keys = keys_for(0);
    const auto first = mlkem::encapsulate1(keys.header, pattern(32, 3, 1));
    const Bytes expected = mlkem::encapsulate2(keys.encapsulation_key, first.state.view());

    // A plain copy that the variants below can alter; the original stays as the source of the
    // expected result.
    Bytes state(first.state.view().begin(), first.state.view().end());
    // e2 holds values in [-2, 2]; at least one of them must be 1, 2 or -2 to tell the order.
    bool telling = false;
    // Bytes 1536 to 2047 are the 256 coefficients of e2, two bytes each, low byte first.
    for (std::size_t i = 1536; i < 2048; i += 2) {
        const auto v = static_cast<std::int16_t>(state[i] | (state[i + 1] << 8));
        ASSERT_GE(v, -2);
        ASSERT_LE(v, 2);
        // 0 and -1 read the same in both byte orders (0x0000 and 0xffff). Swapped, 1 becomes 256,
        // 2 becomes 512 and -2 becomes -257, all outside the range, so these values show which
        // order was used.
        telling = telling || (v != 0 && v != -1);
    }
    ASSERT_TRUE(telling);

    Bytes swapped = state;
    // The bound leaves the last 32 bytes alone; they are not coefficients and have no byte order
    // to change.
    for (std::size_t i = 0; i + 32 < swapped.size(); i += 2)
        std::swap(swapped[i], swapped[i + 1]);
    EXPECT_EQ(mlkem::encapsulate2(keys.encapsulation_key, swapped), expected);

    Bytes unreduced = state;
    // The first 1536 bytes hold 768 coefficients. Taking q = 3329 from each keeps its value modulo
    // q: 5 becomes -3324, stored as 0x04 0xf3. e2 is left untouched.
    for (std::size_t i = 0; i < 1536; i += 2) {
        const auto v = static_cast<std::int16_t>(unreduced[i] | (unreduced[i + 1] << 8));
        const auto w = static_cast<std::uint16_t>(v - 3329);
        unreduced[i] = static_cast<std::uint8_t>(w);
        unreduced[i + 1] = static_cast<std::uint8_t>(w >> 8);
    }
    EXPECT_EQ(mlkem::encapsulate2(keys.encapsulation_key, unreduced), expected);
}

TEST(MlKem768Split, KeyMustMatchHeader)
{
    const auto keys = keys_for(1);
    const auto other = keys_for(2);
    // The other key is well formed, but the hash in this header was taken over a different key.
    EXPECT_FALSE(mlkem::key_matches_header(other.encapsulation_key, keys.header));

    Bytes flipped = keys.encapsulation_key;
    flipped[100] ^= 0x01;
    EXPECT_FALSE(mlkem::key_matches_header(flipped, keys.header));

    // A coefficient of q hashes differently from 0 and is not a valid encoding either way.
    Bytes unreduced = keys.encapsulation_key;
    unreduced[0] = 0x01;
    // Coefficients are packed in 12 bits, so the first is byte 0 plus the low half of byte 1. The
    // high half belongs to the second coefficient and is kept.
    unreduced[1] = static_cast<std::uint8_t>((unreduced[1] & 0xf0) | 0x0d); // 0xd01 = 3329
    EXPECT_FALSE(mlkem::key_matches_header(unreduced, keys.header));

    // A key of 1151 bytes instead of 1152, or a header of 63 instead of 64, must give false and
    // not an exception.
    EXPECT_FALSE(
        mlkem::key_matches_header(ByteView(keys.encapsulation_key).first(1151), keys.header));
    EXPECT_FALSE(
        mlkem::key_matches_header(keys.encapsulation_key, ByteView(keys.header).first(63)));
}

// ML-KEM does not report a bad ciphertext: decapsulation re-encrypts, sees the difference and
// returns an unrelated secret. A caller learns of the change only because the two secrets differ.
TEST(MlKem768Split, TamperedSecondHalfGivesAnotherSecret)
{
    const auto keys = keys_for(2);
    const auto first = mlkem::encapsulate1(keys.header, pattern(32, 5, 2));
    Bytes ct2 = mlkem::encapsulate2(keys.encapsulation_key, first.state.view());
    ct2[7] ^= 0x10;
    EXPECT_NE(
        to_hex(mlkem::decapsulate(keys.decapsulation_key.view(), first.ciphertext1, ct2).view()),
        to_hex(first.shared_secret.view()));
}
