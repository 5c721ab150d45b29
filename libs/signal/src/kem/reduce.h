// Signed 16-bit arithmetic modulo q for the NTT: Montgomery multiplication by constants and
// Barrett reduction, both multiply-and-shift with no branch, as in the round-3 reference design.
// Coefficients leave the NTT canonical again, so nothing outside poly.cpp sees these ranges.
#pragma once

#include "kem/params.h"

#include <cstdint>

namespace sigproto::detail::kem {

inline constexpr std::int32_t kQInv = -3327; // q^-1 mod 2^16, centred
inline constexpr std::int32_t kMont = 2285; // 2^16 mod q

// a · 2^-16 mod q, in (−q, q) for |a| ≤ q · 2^15.
constexpr std::int16_t montgomery_reduce(std::int32_t a)
{
    const auto t = static_cast<std::int16_t>(static_cast<std::int16_t>(a) * kQInv);
    return static_cast<std::int16_t>((a - std::int32_t {t} * kQ) >> 16);
}

// a · b · 2^-16 mod q, in (−q, q) for |b| ≤ q/2 (the constants) and any 16-bit a.
constexpr std::int16_t fqmul(std::int16_t a, std::int16_t b)
{
    return montgomery_reduce(std::int32_t {a} * b);
}

// The representative of a mod q in [−(q−1)/2, (q−1)/2], for any 16-bit a.
constexpr std::int16_t barrett_reduce(std::int16_t a)
{
    constexpr std::int32_t v = ((1 << 26) + kQ / 2) / kQ;
    const std::int32_t t = (v * a + (1 << 25)) >> 26;
    return static_cast<std::int16_t>(a - t * kQ);
}

// a + q when a is negative, for a in (−q, q): the canonical representative in [0, q).
constexpr std::int16_t to_canonical(std::int16_t a)
{
    return static_cast<std::int16_t>(a + ((a >> 15) & kQ));
}

} // namespace sigproto::detail::kem
