// The lattice core against definitions computed the slow, obvious way: schoolbook products in
// Z_q[X]/(X^256+1), exact rational rounding for compression, and bit packing round trips.
#include "kem/poly.h"

#include <gtest/gtest.h>
#include <sigproto/rng.h>
#include <string>

namespace kem = sigproto::detail::kem;
using kem::kN;
using kem::kQ;

namespace {

kem::Poly random_poly(sigproto::Rng &rng, std::uint32_t bound = kQ)
{
    std::uint8_t raw[2 * kN];
    rng.fill(raw);
    kem::Poly p;
    for (int i = 0; i < kN; ++i)
        p.c[i] = static_cast<std::uint16_t>((raw[2 * i] | (raw[2 * i + 1] << 8)) % bound);
    return p;
}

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
    for (int i = 0; i < kN; ++i)
        r.c[i] = static_cast<std::uint16_t>(((acc[i] % kQ) + kQ) % kQ);
    return r;
}

} // namespace

TEST(KemCore, NttMultiplicationEqualsNegacyclicProduct)
{
    sigproto::SeededRng rng(1);
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const kem::Poly a = random_poly(rng), b = random_poly(rng);
        kem::Poly fa = a, fb = b;
        kem::ntt(fa);
        kem::ntt(fb);

        kem::Poly back = fa;
        kem::inv_ntt(back);
        EXPECT_EQ(back.c, a.c);

        kem::Poly prod;
        kem::ntt_mul_acc(prod, fa, fb);
        kem::inv_ntt(prod);
        EXPECT_EQ(prod.c, schoolbook(a, b).c);
    }
}

TEST(KemCore, CompressionRoundsExactlyForEveryCoefficient)
{
    for (unsigned d : {1u, 4u, 5u, 10u, 11u}) {
        SCOPED_TRACE("d = " + std::to_string(d));
        const std::uint64_t two_d = 1u << d;
        for (std::uint32_t x = 0; x < kQ; ++x) {
            // round(2^d·x/q) = floor((2^(d+1)·x + q) / 2q)
            const std::uint64_t want = ((2 * two_d * x + kQ) / (2 * kQ)) % two_d;
            ASSERT_EQ(kem::compress(static_cast<std::uint16_t>(x), d), want) << "x = " << x;
        }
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
        const kem::Poly p = random_poly(rng, 1u << d);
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
    EXPECT_EQ(p.c[0], 4095 - kQ);
    EXPECT_EQ(p.c[255], 4095 - kQ);
}
