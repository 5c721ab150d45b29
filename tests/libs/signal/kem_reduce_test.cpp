// The 16-bit reductions of the NTT against plain modular arithmetic, over every input they can get.
#include "kem/reduce.h"

#include <gtest/gtest.h>

namespace kem = sigproto::detail::kem;
using kem::kQ;

namespace {

std::int32_t mod_q(std::int64_t x)
{
    return static_cast<std::int32_t>(((x % kQ) + kQ) % kQ);
}

} // namespace

TEST(KemReduce, BarrettGivesTheCentredRepresentativeOfEveryValue)
{
    for (std::int32_t a = INT16_MIN; a <= INT16_MAX; ++a) {
        const std::int16_t r = kem::barrett_reduce(static_cast<std::int16_t>(a));
        ASSERT_EQ(mod_q(r), mod_q(a)) << "a = " << a;
        ASSERT_LE(std::abs(r), (kQ - 1) / 2) << "a = " << a;
    }
}

// The NTT multiplies any 16-bit value by constants in [−(q−1)/2, (q−1)/2] (its twiddle factors)
// and by 2^9; the edges of both ranges and a spread of constants in between cover what it uses.
TEST(KemReduce, MontgomeryMultiplicationIsExactAndBelowQ)
{
    const std::int64_t r_inv = 169; // 2^-16 mod q
    ASSERT_EQ(mod_q(r_inv * 65536), 1);
    std::vector<std::int16_t> constants = {512, 1, -1, 0, (kQ - 1) / 2, -(kQ - 1) / 2};
    for (int b = -(kQ - 1) / 2; b <= (kQ - 1) / 2; b += 37)
        constants.push_back(static_cast<std::int16_t>(b));
    for (std::int16_t b : constants) {
        SCOPED_TRACE("b = " + std::to_string(b));
        for (std::int32_t a = INT16_MIN; a <= INT16_MAX; ++a) {
            const std::int16_t r = kem::fqmul(static_cast<std::int16_t>(a), b);
            ASSERT_EQ(mod_q(r), mod_q(std::int64_t {a} * b * r_inv)) << "a = " << a;
            ASSERT_LT(std::abs(r), kQ) << "a = " << a;
        }
    }
}

TEST(KemReduce, CanonicalFormOfEveryValueBelowQInMagnitude)
{
    for (std::int32_t a = -kQ + 1; a < kQ; ++a) {
        const std::int16_t r = kem::to_canonical(static_cast<std::int16_t>(a));
        ASSERT_EQ(r, mod_q(a)) << "a = " << a;
    }
}
