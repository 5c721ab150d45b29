// Our Keccak sponge against OpenSSL's SHA-3 and SHAKE, across block boundaries and split calls.
#include "crypto/keccak.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sigproto/errors.h>
#include <string>

using sigproto::Bytes;
namespace detail = sigproto::detail;

namespace {

// Computes the expected digest with OpenSSL. out_len sets the length just for the
// extendable-output functions; a fixed-length digest reports its own length and the buffer is cut
// to it. For those, out_len must be at least the digest size, because the final call writes the
// whole digest without knowing the buffer's length.
Bytes openssl_digest(const char *name, const Bytes &in, std::size_t out_len)
{
    EVP_MD *md = EVP_MD_fetch(nullptr, name, nullptr);
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    Bytes out(out_len);
    EVP_DigestInit_ex(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, in.data(), in.size());
    if (EVP_MD_get_flags(md) & EVP_MD_FLAG_XOF) {
        EVP_DigestFinalXOF(ctx, out.data(), out.size());
    } else {
        unsigned int len = 0;
        EVP_DigestFinal_ex(ctx, out.data(), &len);
        out.resize(len);
    }
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
    return out;
}

// Byte i is i * 31 + 7 mod 256: 7 for i = 0, 255 for i = 8, 30 for i = 9. As 31 is odd, 256
// consecutive bytes are all different, so a dropped or swapped byte changes the input.
Bytes pattern(std::size_t len)
{
    Bytes b(len);
    for (std::size_t i = 0; i < len; ++i)
        b[i] = static_cast<std::uint8_t>(i * 31 + 7);
    return b;
}

// Lengths around the rates of all four functions (72, 136, 168) and a multi-block one.
constexpr std::size_t kLengths[] = {0, 1, 71, 72, 73, 135, 136, 137, 167, 168, 169, 1000};

} // namespace

TEST(Keccak, Sha3MatchesOpenSsl)
{
    for (std::size_t len : kLengths) {
        SCOPED_TRACE("length " + std::to_string(len));
        const Bytes in = pattern(len);
        const auto h256 = detail::sha3_256(in);
        const auto h512 = detail::sha3_512(in);
        EXPECT_EQ(Bytes(h256.begin(), h256.end()), openssl_digest("SHA3-256", in, 32));
        EXPECT_EQ(Bytes(h512.begin(), h512.end()), openssl_digest("SHA3-512", in, 64));
    }
}

TEST(Keccak, ShakeMatchesOpenSslWithSplitAbsorbAndSqueeze)
{
    for (std::size_t len : kLengths) {
        SCOPED_TRACE("length " + std::to_string(len));
        const Bytes in = pattern(len);
        // This is 509 bytes: three full SHAKE128 blocks plus 5, or three full SHAKE256 blocks
        // (rate 136) plus 101.
        const std::size_t out_len = 3 * 168 + 5; // several squeeze blocks of either rate
        const Bytes want128 = openssl_digest("SHAKE128", in, out_len);
        const Bytes want256 = openssl_digest("SHAKE256", in, out_len);

        detail::Shake128 s128;
        detail::Shake256 s256;
        // Absorb in uneven pieces, squeeze in pieces that cross block edges.
        for (std::size_t at = 0; at < len;) {
            // Pieces grow as 1, 2, 4, 8, 16, 32, then 14, and the minimum trims the last one to
            // the message. Length 0 skips the loop, so squeezing then starts with nothing
            // absorbed.
            const std::size_t n = std::min<std::size_t>(len - at, 1 + at % 50);
            s128.absorb(sigproto::ByteView(in).subspan(at, n));
            s256.absorb(sigproto::ByteView(in).subspan(at, n));
            at += n;
        }
        Bytes got128(out_len), got256(out_len);
        for (std::size_t at = 0; at < out_len;) {
            // The second piece, bytes 100 to 199, crosses both 136 and 168; the last holds 9
            // bytes.
            const std::size_t n = std::min<std::size_t>(out_len - at, 100);
            s128.squeeze(std::span(got128).subspan(at, n));
            s256.squeeze(std::span(got256).subspan(at, n));
            at += n;
        }
        EXPECT_EQ(got128, want128);
        EXPECT_EQ(got256, want256);

        Bytes one_shot(out_len);
        detail::shake256(in, one_shot);
        EXPECT_EQ(one_shot, want256);
    }
}

TEST(Keccak, RefusesToAbsorbAfterSqueezing)
{
    detail::Shake128 s;
    std::uint8_t out[4];
    // Squeezing ends the absorb phase, and reset() below must open it again.
    s.squeeze(out);
    const std::uint8_t more[1] = {0};
    EXPECT_THROW(s.absorb(more), sigproto::Error);
    s.reset();
    EXPECT_NO_THROW(s.absorb(more));
}
