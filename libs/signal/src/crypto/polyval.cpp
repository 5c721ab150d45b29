// POLYVAL by carry-less multiplication: PCLMULQDQ where the CPU has it (four blocks per
// reduction), otherwise a portable carry-less multiply built from integer multiplications with
// the carries kept in spare bits. Neither path has tables or branches that depend on the key or
// the data, so timing does not depend on them (the portable one relies on integer multiplication
// taking constant time, as it does on x86-64 and 64-bit ARM).
#include "crypto/polyval.h"

#include <atomic>
#include <bit>
#include <cstring>
#include <sodium.h>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define SIGPROTO_POLYVAL_CLMUL 1
#include <immintrin.h>
#endif

namespace sigproto::detail {
namespace {

std::atomic<bool> g_force_portable {false};

std::uint64_t load_le(const std::uint8_t *p)
{
    std::uint64_t v;
    std::memcpy(&v, p, 8); // the element's bytes are little-endian, as this machine's words
    if constexpr (std::endian::native == std::endian::big)
        v = __builtin_bswap64(v);
    return v;
}

void store_le(std::uint8_t *p, std::uint64_t v)
{
    if constexpr (std::endian::native == std::endian::big)
        v = __builtin_bswap64(v);
    std::memcpy(p, &v, 8);
}

// 32×32 → 64-bit carry-less product. Each operand is split into four bit classes (bits i ≡ k mod
// 4); an integer product of two classes sums at most eight ones per bit, which fits in the three
// bits above it that belong to other classes, so masking keeps exactly the carry-less bits.
std::uint64_t clmul32(std::uint32_t x, std::uint32_t y)
{
    constexpr std::uint64_t m0 = 0x1111111111111111, m1 = m0 << 1, m2 = m0 << 2, m3 = m0 << 3;
    const std::uint64_t x0 = x & m0, x1 = x & m1, x2 = x & m2, x3 = x & m3;
    const std::uint64_t y0 = y & m0, y1 = y & m1, y2 = y & m2, y3 = y & m3;
    const std::uint64_t z0 = (x0 * y0) ^ (x1 * y3) ^ (x2 * y2) ^ (x3 * y1);
    const std::uint64_t z1 = (x0 * y1) ^ (x1 * y0) ^ (x2 * y3) ^ (x3 * y2);
    const std::uint64_t z2 = (x0 * y2) ^ (x1 * y1) ^ (x2 * y0) ^ (x3 * y3);
    const std::uint64_t z3 = (x0 * y3) ^ (x1 * y2) ^ (x2 * y1) ^ (x3 * y0);
    return (z0 & m0) | (z1 & m1) | (z2 & m2) | (z3 & m3);
}

struct Wide
{
    std::uint64_t lo, hi;
};

// 64×64 → 128 by Karatsuba over 32-bit halves.
Wide clmul64(std::uint64_t a, std::uint64_t b)
{
    const auto a0 = static_cast<std::uint32_t>(a), a1 = static_cast<std::uint32_t>(a >> 32);
    const auto b0 = static_cast<std::uint32_t>(b), b1 = static_cast<std::uint32_t>(b >> 32);
    const std::uint64_t p0 = clmul32(a0, b0), p2 = clmul32(a1, b1);
    const std::uint64_t p1 = clmul32(a0 ^ a1, b0 ^ b1) ^ p0 ^ p2;
    return {p0 ^ (p1 << 32), p2 ^ (p1 >> 32)};
}

// a·b·x^-128 mod x^128 + x^127 + x^126 + x^121 + 1 (element bit i is the coefficient of x^i).
// The 256-bit product w0..w3 is reduced Montgomery-style: twice, the lowest word L is cleared by
// adding L times the modulus and the whole divided by x^64, where L·(x^121 + x^126 + x^127) / x^64
// is L·(x^57 + x^62 + x^63) and L·x^128 / x^64 lands on the next word.
void dot_portable(std::uint64_t r[2], const std::uint64_t a[2], const std::uint64_t b[2])
{
    const Wide l = clmul64(a[0], b[0]), h = clmul64(a[1], b[1]);
    const Wide m = clmul64(a[0] ^ a[1], b[0] ^ b[1]);
    const std::uint64_t w0 = l.lo, w1 = l.hi ^ m.lo ^ l.lo ^ h.lo;
    const std::uint64_t w2 = h.lo ^ m.hi ^ l.hi ^ h.hi, w3 = h.hi;
    const auto times_c = [](std::uint64_t v) {
        return Wide {(v << 57) ^ (v << 62) ^ (v << 63), (v >> 7) ^ (v >> 2) ^ (v >> 1)};
    };
    const Wide c = times_c(w0);
    const std::uint64_t v0 = w1 ^ c.lo, v1 = w0 ^ c.hi;
    const Wide d = times_c(v0);
    r[0] = w2 ^ v1 ^ d.lo;
    r[1] = w3 ^ v0 ^ d.hi;
}

#ifdef SIGPROTO_POLYVAL_CLMUL

#define SIGPROTO_CLMUL __attribute__((target("pclmul,sse2")))

struct Product
{
    __m128i lo, mid, hi;
};

SIGPROTO_CLMUL inline Product multiply(__m128i a, __m128i b)
{
    return {_mm_clmulepi64_si128(a, b, 0x00),
        _mm_xor_si128(_mm_clmulepi64_si128(a, b, 0x10), _mm_clmulepi64_si128(a, b, 0x01)),
        _mm_clmulepi64_si128(a, b, 0x11)};
}

SIGPROTO_CLMUL inline void accumulate(Product &sum, const Product &p)
{
    sum.lo = _mm_xor_si128(sum.lo, p.lo);
    sum.mid = _mm_xor_si128(sum.mid, p.mid);
    sum.hi = _mm_xor_si128(sum.hi, p.hi);
}

// The same Montgomery reduction as dot_portable, the multiply by x^57 + x^62 + x^63 done by the
// instruction (that polynomial is the high word of `poly`).
SIGPROTO_CLMUL inline __m128i reduce(const Product &p)
{
    const __m128i poly = _mm_set_epi64x(static_cast<long long>(0xc200000000000000ULL), 1);
    __m128i lo = _mm_xor_si128(p.lo, _mm_slli_si128(p.mid, 8));
    const __m128i hi = _mm_xor_si128(p.hi, _mm_srli_si128(p.mid, 8));
    lo = _mm_xor_si128(_mm_shuffle_epi32(lo, 0x4e), _mm_clmulepi64_si128(lo, poly, 0x10));
    lo = _mm_xor_si128(_mm_shuffle_epi32(lo, 0x4e), _mm_clmulepi64_si128(lo, poly, 0x10));
    return _mm_xor_si128(hi, lo);
}

SIGPROTO_CLMUL inline __m128i load(const std::uint64_t v[2])
{
    return _mm_set_epi64x(static_cast<long long>(v[1]), static_cast<long long>(v[0]));
}

SIGPROTO_CLMUL void dot_clmul(
    std::uint64_t r[2], const std::uint64_t a[2], const std::uint64_t b[2])
{
    const __m128i x = reduce(multiply(load(a), load(b)));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(r), x);
}

// Four blocks share one reduction: S' = (S + X1)·H^4 + X2·H^3 + X3·H^2 + X4·H, with the powers
// taken in the hash's own product so that one x^-128 remains.
SIGPROTO_CLMUL void blocks_clmul(
    std::uint64_t s[2], const std::uint64_t h[4][2], const std::uint8_t *in, std::size_t count)
{
    const __m128i h1 = load(h[0]), h2 = load(h[1]), h3 = load(h[2]), h4 = load(h[3]);
    __m128i acc = load(s);
    const auto block = [in](std::size_t i) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + 16 * i));
    };
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        Product sum = multiply(_mm_xor_si128(acc, block(i)), h4);
        accumulate(sum, multiply(block(i + 1), h3));
        accumulate(sum, multiply(block(i + 2), h2));
        accumulate(sum, multiply(block(i + 3), h1));
        acc = reduce(sum);
    }
    for (; i < count; ++i)
        acc = reduce(multiply(_mm_xor_si128(acc, block(i)), h1));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(s), acc);
}

bool cpu_has_clmul()
{
    static const bool has = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse2");
    return has;
}

#else

bool cpu_has_clmul()
{
    return false;
}

#endif

} // namespace

void polyval_force_portable(bool on)
{
    g_force_portable = on;
}

bool Polyval::uses_clmul()
{
    return cpu_has_clmul() && !g_force_portable;
}

Polyval::Polyval(const std::uint8_t key[16])
    : m_clmul(uses_clmul())
    , m_h {{load_le(key), load_le(key + 8)}, {0, 0}, {0, 0}, {0, 0}}
{
#ifdef SIGPROTO_POLYVAL_CLMUL
    if (m_clmul) {
        for (int i = 1; i < 4; ++i)
            dot_clmul(m_h[i], m_h[i - 1], m_h[0]);
    }
#endif
}

Polyval::~Polyval()
{
    sodium_memzero(m_h, sizeof m_h);
    sodium_memzero(m_s, sizeof m_s);
}

void Polyval::blocks(const std::uint8_t *in, std::size_t count)
{
#ifdef SIGPROTO_POLYVAL_CLMUL
    if (m_clmul) {
        blocks_clmul(m_s, m_h, in, count);
        return;
    }
#endif
    for (std::size_t i = 0; i < count; ++i, in += 16) {
        const std::uint64_t x[2] = {m_s[0] ^ load_le(in), m_s[1] ^ load_le(in + 8)};
        dot_portable(m_s, x, m_h[0]);
    }
}

void Polyval::update_padded(ByteView data)
{
    const std::size_t whole = data.size() / 16;
    blocks(data.data(), whole);
    if (whole * 16 < data.size()) {
        std::uint8_t last[16] = {};
        std::memcpy(last, data.data() + whole * 16, data.size() - whole * 16);
        blocks(last, 1);
        sodium_memzero(last, sizeof last);
    }
}

void Polyval::finish(std::uint8_t out[16]) const
{
    store_le(out, m_s[0]);
    store_le(out + 8, m_s[1]);
}

} // namespace sigproto::detail
