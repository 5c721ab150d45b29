// The FIPS 203 variant of the shared lattice core (ML-KEM-768, used by the post-quantum ratchet).
// Expected digests were produced by the reference package @noble/post-quantum 0.7.1
// (ml_kem768.keygen(d ‖ z), encapsulate(pk, m), decapsulate of a ciphertext with byte 5 flipped).
#include "kem/kyber.h"
#include "sigproto_test_util.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <string>

using sigproto::Bytes;
namespace kem = sigproto::detail::kem;

namespace {

using sigproto::test::to_hex;

// Shortens keys and ciphertexts of more than a thousand bytes to 64 hex digits, so that the table
// of expected values stays small.
std::string sha256(const Bytes &b)
{
    unsigned char d[32];
    unsigned int len = 0;
    EVP_Digest(b.data(), b.size(), d, &len, EVP_sha256(), nullptr);
    return to_hex({d, len});
}

} // namespace

TEST(MlKem768, MatchesReferencePackage)
{
    const struct
    {
        // pk, sk and ct are SHA-256 digests in hex; ss and reject are the 32-byte secrets
        // themselves in hex.
        const char *pk, *sk, *ct, *ss, *reject;
    } cases[] = {
        {"352f519f4ac823dfbafaa20eecf9d385bfcdf5b15bf225bd3abc121b3f4e82c2",
            "8881717d933ff336752a0fd411987509a03bb9efbcefda13c517737d6a716450",
            "0cbf02a3018a47e773bc87af092f74113734a01080171edf83fb88002901eb09",
            "a41a082df3a50f422b5374ff23f8245447735bb48caf4a6546b24ad853d5f673",
            "ee508e807990e1f111e74fdc62ce3afcf1f565a04b1eb7793e2e90967966f460"},
        {"8af11022a0fd2ee9be881f651477381c9b635748ff0f51a2ee5f2a39a56b65dc",
            "87b5b153ae4262b22f4d1a87826143cbd8e90c62852a18330435b2751d70699b",
            "ce92aa477a6e743e4237cefe08fa54381617a843b9a48f26b0fd7e96204e1ac8",
            "c356e95d8a95d8416c122b9ff1d272fc3b0007eaa05d0ad49e5d22387654e7ed",
            "5385095f0f17ae9a0fb35b3ec9bd2bb417bf8896946166a6d342f721e1334185"},
        {"eb13730958a05b1880864f287afea4d6a67354a48e498f54475b816b33b4c4e3",
            "da7b2e0cc43104022604bbb7464fdde885980d9f9d0e19206dad38ec34a4be65",
            "b4390e619ee68c4cb3e4f78567bb5f3ec1bd4c4a09689c1770e9d34a60f1f034",
            "e46e85ffde04fa6f354b5d3e819bc65af2a1328aa60d5fc0784d603c1f2457a0",
            "75b8325103a022802c67bdea97b3eb7fd5e4ddefea34f3ab82c0de4597a99132"},
    };
    const kem::Params &p = kem::kMlKem768;
    // The sizes follow from three polynomials per vector: 3 * 384 + 32 = 1184 for the public key,
    // 1152 + 1184 + 64 = 2400 for the secret key, and 960 + 128 = 1088 for the ciphertext.
    ASSERT_EQ(p.public_key_bytes(), 1184u);
    ASSERT_EQ(p.secret_key_bytes(), 2400u);
    ASSERT_EQ(p.ciphertext_bytes(), 1088u);

    // The bound has to match the number of rows in the table.
    for (int n = 0; n < 3; ++n) {
        SCOPED_TRACE("case " + std::to_string(n));
        const auto &c = cases[n];
        // The expected values belong to exactly these inputs, so changing a formula invalidates
        // the table. Modulo 256, the seed starts 5, 18 in case 0 and 106, 119 in case 1; the
        // message starts with 1 and 8.
        Bytes seed(64), msg(32);
        for (int i = 0; i < 64; ++i)
            seed[i] = static_cast<std::uint8_t>(i * 13 + n * 101 + 5);
        for (int i = 0; i < 32; ++i)
            msg[i] = static_cast<std::uint8_t>(i * 29 + n * 7 + 1);

        Bytes pk(p.public_key_bytes()), sk(p.secret_key_bytes());
        // The first half of the seed is d, the second z.
        kem::kem_keypair(
            p, sigproto::ByteView(seed).first(32), sigproto::ByteView(seed).last(32), pk, sk);
        EXPECT_EQ(sha256(pk), c.pk);
        EXPECT_EQ(sha256(sk), c.sk);

        Bytes ct(p.ciphertext_bytes()), ss(32), back(32);
        kem::kem_encapsulate(p, pk, msg, ct, ss);
        EXPECT_EQ(sha256(ct), c.ct);
        EXPECT_EQ(to_hex(ss), c.ss);
        kem::kem_decapsulate(p, sk, ct, back);
        EXPECT_EQ(back, ss);

        // The flip has to follow the honest round trip, which needs the ciphertext intact. Both
        // the byte and the bit matter, since the rejection secret hashes the altered ciphertext:
        // another position would give a different value from the one in the table.
        ct[5] ^= 1; // implicit rejection: J(z ‖ c)
        kem::kem_decapsulate(p, sk, ct, back);
        EXPECT_EQ(to_hex(back), c.reject);
    }
}
