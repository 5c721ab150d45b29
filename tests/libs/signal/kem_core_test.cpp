// The lattice core against definitions computed the slow, obvious way: schoolbook products in
// Z_q[X]/(X^256+1), exact rational rounding for compression, and bit packing round trips.
#include "crypto/keccak.h"
#include "kem/poly.h"

#include <gtest/gtest.h>
#include <sigproto/rng.h>
#include <string>

namespace kem = sigproto::detail::kem;
using kem::kN;
using kem::kQ;

namespace {

// Joins two random bytes, low byte first, into a 16-bit value and reduces it below bound. The
// default gives canonical coefficients in [0, q); a bound of 2^d gives d-bit fields for the
// packing test. The small modulo bias for q does not matter here.
kem::Poly random_poly(sigproto::Rng &rng, std::uint32_t bound = kQ)
{
    std::uint8_t raw[2 * kN];
    rng.fill(raw);
    kem::Poly p;
    for (int i = 0; i < kN; ++i)
        p.c[i] = static_cast<std::int16_t>((raw[2 * i] | (raw[2 * i + 1] << 8)) % bound);
    return p;
}

// Multiplies coefficient by coefficient, subtracting the products whose degree reaches 256. The
// 64-bit accumulators are needed: 256 products of 3328 * 3328 add up to 2,835,349,504, which is
// past the int32_t range.
kem::Poly schoolbook(const kem::Poly &a, const kem::Poly &b)
{
    std::int64_t acc[kN] = {};
    for (int i = 0; i < kN; ++i)
        for (int j = 0; j < kN; ++j) {
            const std::int64_t prod = std::int64_t {a.c[i]} * b.c[j];
            if (i + j < kN)
                acc[i + j] += prod;
            else
                acc[i + j - kN] -= prod; // X^256 = -1
        }
    kem::Poly r;
    // In C++ the remainder of a negative sum is negative, so q is added and the result reduced
    // again: -1 becomes 3328, while 0 becomes 3329 and then 0.
    for (int i = 0; i < kN; ++i)
        r.c[i] = static_cast<std::int16_t>(((acc[i] % kQ) + kQ) % kQ);
    return r;
}

} // namespace

TEST(KemCore, NttMultiplicationEqualsNegacyclicProduct)
{
    // The fixed seed gives the same polynomials on each run, so a failing round can be reproduced.
    sigproto::SeededRng rng(1);
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const kem::Poly a = random_poly(rng), b = random_poly(rng);
        kem::Poly fa = a, fb = b;
        kem::ntt(fa);
        kem::ntt(fb);

        // Checking the plain round trip first separates a fault in the transforms from one in the
        // product below. The comparison is exact, so the inverse must also return coefficients in
        // [0, q).
        kem::Poly back = fa;
        kem::inv_ntt(back);
        EXPECT_EQ(back.c, a.c);

        // With a count of 1 the dot product is one product, which the schoolbook result can check
        // directly.
        kem::PolyVec va, vb;
        va.p[0] = fa;
        vb.p[0] = fb;
        kem::Poly prod;
        kem::ntt_dot(prod, va, vb, 1);
        kem::inv_ntt(prod);
        EXPECT_EQ(prod.c, schoolbook(a, b).c);
    }
}

// The transforms reduce lazily and the dot product sums k products before reducing: the largest
// coefficients are where an overflow would show.
TEST(KemCore, NttDotProductEqualsSumOfProductsAtExtremeCoefficients)
{
    sigproto::SeededRng rng(3);
    kem::Poly all_max, alternating;
    for (int i = 0; i < kN; ++i) {
        all_max.c[i] = kQ - 1;
        alternating.c[i] = static_cast<std::int16_t>(i % 2 == 0 ? kQ - 1 : 0);
    }
    const struct
    {
        const char *why;
        kem::Poly a, b;
    } cases[] = {
        {"all q - 1", all_max, all_max},
        {"alternating", alternating, all_max},
        {"random", random_poly(rng), random_poly(rng)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        kem::PolyVec va, vb;
        kem::Poly want;
        // The first vector holds c.a throughout, while the second alternates between c.b and c.a,
        // so the sum mixes two different products when a and b differ.
        for (unsigned v = 0; v < kem::kMaxK; ++v) {
            va.p[v] = c.a;
            vb.p[v] = v % 2 == 0 ? c.b : c.a;
            const kem::Poly term = schoolbook(va.p[v], vb.p[v]);
            for (int i = 0; i < kN; ++i)
                want.c[i] = static_cast<std::int16_t>((want.c[i] + term.c[i]) % kQ);
            // The transforms work in place, so the schoolbook term above has to be taken first,
            // while both polynomials still hold plain coefficients.
            kem::ntt(va.p[v]);
            kem::ntt(vb.p[v]);
            kem::Poly back = va.p[v];
            kem::inv_ntt(back);
            EXPECT_EQ(back.c, c.a.c);
        }
        kem::Poly got;
        kem::ntt_dot(got, va, vb, kem::kMaxK);
        kem::inv_ntt(got);
        EXPECT_EQ(got.c, want.c);
    }
}

TEST(KemCore, CompressionRoundsExactlyForEveryCoefficient)
{
    for (unsigned d : {1u, 4u, 5u, 10u, 11u}) {
        SCOPED_TRACE("d = " + std::to_string(d));
        const std::uint64_t two_d = 1u << d;
        // For d = 1, x = 832 gives 6657 / 6658 = 0 and x = 833 gives 6661 / 6658 = 1. At x = 2497
        // the quotient is 13317 / 6658 = 2, which the final modulo wraps to 0: values close to q
        // round to the same code as 0.
        for (std::uint32_t x = 0; x < kQ; ++x) {
            // round(2^d·x/q) = floor((2^(d+1)·x + q) / 2q)
            const std::uint64_t want = ((2 * two_d * x + kQ) / (2 * kQ)) % two_d;
            ASSERT_EQ(kem::compress(static_cast<std::uint16_t>(x), d), want) << "x = " << x;
        }
        // The reverse direction is round(q * y / 2^d), with halves going up: for d = 1 and y = 1,
        // 6660 / 4 = 1665, from an exact 1664.5.
        for (std::uint32_t y = 0; y < two_d; ++y) {
            const std::uint64_t want = (2 * std::uint64_t {kQ} * y + two_d) / (2 * two_d);
            ASSERT_EQ(kem::decompress(static_cast<std::uint16_t>(y), d), want) << "y = " << y;
        }
    }
}

TEST(KemCore, PackingRoundTripsAndDecodeReducesModQ)
{
    sigproto::SeededRng rng(2);
    for (unsigned d : {1u, 4u, 5u, 10u, 11u, 12u}) {
        SCOPED_TRACE("d = " + std::to_string(d));
        // The bound 2^d lets the fields use all d bits. At d = 12 that admits values from q to
        // 4095, and unpack has to return them unchanged, unlike the key decoding checked below.
        const kem::Poly p = random_poly(rng, 1u << d);
        // 256 coefficients of d bits fill exactly 32 * d bytes, so there are no spare bits.
        std::vector<std::uint8_t> bytes(32 * d);
        kem::pack(bytes, p, d);
        kem::Poly q;
        kem::unpack(q, bytes, d);
        EXPECT_EQ(q.c, p.c);
    }
    // A 12-bit field of 4095 is outside [0, q): key decoding reduces it instead of keeping it.
    std::vector<std::uint8_t> ones(384, 0xff);
    kem::Poly p;
    kem::poly_from_bytes(p, ones);
    // 4095 - 3329 = 766. Looking at the first and last coefficients covers both ends of the 384
    // bytes.
    EXPECT_EQ(p.c[0], 4095 - kQ);
    EXPECT_EQ(p.c[255], 4095 - kQ);
}

// The sampler counts bits a word at a time; here each coefficient is summed bit by bit.
TEST(KemCore, CbdSamplingMatchesTheBitwiseDefinition)
{
    const std::vector<std::uint8_t> seed(32, 0x5a);
    for (unsigned eta : {2u, 3u}) {
        for (std::uint8_t nonce : {0, 1, 255}) {
            SCOPED_TRACE("eta " + std::to_string(eta) + ", nonce " + std::to_string(nonce));
            // Each coefficient takes 2 * eta bits, so 256 of them use 64 * eta bytes. The stream
            // is SHAKE256 over the seed followed by the nonce byte.
            std::vector<std::uint8_t> in = seed, stream(64 * eta);
            in.push_back(nonce);
            sigproto::detail::shake256(in, stream);
            kem::Poly want;
            for (unsigned i = 0; i < kN; ++i) {
                int value = 0;
                // The first eta bits add and the next eta subtract, giving a value from -eta to
                // eta. With eta = 2, bits 1, 1, 0, 1 give 1, and bits 0, 0, 1, 1 give -2, stored
                // as 3327. Bits are read from the low end of a byte, so coefficient 1 uses bits 4
                // to 7 of byte 0.
                for (unsigned j = 0; j < 2 * eta; ++j) {
                    const unsigned bit = 2 * eta * i + j;
                    const int set = (stream[bit / 8] >> (bit % 8)) & 1;
                    value += j < eta ? set : -set;
                }
                want.c[i] = static_cast<std::int16_t>((value + kQ) % kQ);
            }
            kem::Poly got;
            kem::sample_cbd(got, seed, nonce, eta);
            EXPECT_EQ(got.c, want.c);
        }
    }
}
