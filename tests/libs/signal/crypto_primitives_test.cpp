// HKDF, HMAC and AES-CBC against published vectors; the properties libsignal's callers rely on.
#include "sigproto_test_util.h"

#include <gtest/gtest.h>
#include <sigproto/crypto.h>

using namespace sigproto;
using sigproto::test::hex;
using sigproto::test::to_hex;

// 42 bytes are one full SHA-256 block of 32 and 10 bytes of a second, so the vectors cover both
// the chaining of blocks and the cut at the end.
TEST(Hkdf, MatchesRfc5869TestCases)
{
    // RFC 5869 appendix A.1 and A.3 (no salt, no info).
    const auto okm = hkdf_sha256(hex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"),
        ByteView(hex("000102030405060708090a0b0c")), hex("f0f1f2f3f4f5f6f7f8f9"), 42);
    EXPECT_EQ(to_hex(okm.view()),
        "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
    const auto unsalted
        = hkdf_sha256(hex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"), std::nullopt, {}, 42);
    EXPECT_EQ(to_hex(unsalted.view()),
        "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

TEST(Hkdf, TreatsMissingEmptyAndZeroSaltAlikeAndRefusesOverlongOutput)
{
    const Bytes ikm(20, 7), zeros(32, 0), empty;
    // The output of 64 bytes is exactly two hash blocks, and this run without a salt is the
    // yardstick for the empty and the all-zero one.
    const auto a = hkdf_sha256(ikm, std::nullopt, as_bytes("info"), 64);
    EXPECT_EQ(
        to_hex(a.view()), to_hex(hkdf_sha256(ikm, ByteView(empty), as_bytes("info"), 64).view()));
    EXPECT_EQ(
        to_hex(a.view()), to_hex(hkdf_sha256(ikm, ByteView(zeros), as_bytes("info"), 64).view()));
    // HKDF numbers its blocks with one byte starting at 1, so the limit is 255 × 32 = 8160 bytes.
    // One byte more would need block 256 and must be refused.
    EXPECT_NO_THROW(hkdf_sha256(ikm, std::nullopt, {}, 8160));
    EXPECT_EQ(test::error_code_of([&] { hkdf_sha256(ikm, std::nullopt, {}, 8161); }),
        ErrorCode::InvalidArgument);
}

// The message is handed over in two pieces, so the test also shows that the parts are hashed as
// one joined string with nothing between them.
TEST(HmacSha256, MatchesRfc4231CaseTwo)
{
    const auto mac
        = hmac_sha256(as_bytes("Jefe"), {as_bytes("what do ya want "), as_bytes("for nothing?")});
    EXPECT_EQ(to_hex(mac), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(AesCbc, RoundTripsAndRefusesMalformedCiphertexts)
{
    // NIST SP 800-38A F.2.5, first block (with PKCS#7 padding the output grows by one block).
    const auto key = hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
    const auto iv = hex("000102030405060708090a0b0c0d0e0f");
    const auto ct = aes256_cbc_encrypt(key, iv, hex("6bc1bee22e409f96e93d7e117393172a"));
    ASSERT_EQ(ct.size(), 32u);
    // Only the first block can be held against the published value; the second holds nothing but
    // padding, which the published example does not have.
    EXPECT_EQ(to_hex(ByteView(ct).first(16)), "f58c4c04d6e5f1ba779eabfb5f7bfbd6");
    EXPECT_EQ(to_hex(aes256_cbc_decrypt(key, iv, ct).view()), "6bc1bee22e409f96e93d7e117393172a");

    Bytes tampered = ct;
    // Changing one ciphertext byte garbles the whole last block on decryption. Garbled bytes can
    // form valid padding by chance, but key, IV and plaintext are fixed here, so the result is the
    // same on every run.
    tampered.back() ^= 1; // breaks the padding
    const struct
    {
        const char *why;
        Bytes input;
    } cases[] = {{"empty", {}}, {"not a block multiple", Bytes(ct.begin(), ct.end() - 1)},
        {"bad padding", tampered}};
    // The three failures must share one error code, so a caller cannot tell a wrong length from
    // wrong padding.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(test::error_code_of([&] { aes256_cbc_decrypt(key, iv, c.input); }),
            ErrorCode::InvalidMessage);
    }
}
