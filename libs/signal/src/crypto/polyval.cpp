// POLYVAL with a bit-serial multiply: every key and data bit costs the same masked operations, so
// timing does not depend on the hash key (no tables, no branches on secrets).
#include "crypto/polyval.h"

#include <cstring>
#include <sodium.h>

namespace sigproto::detail {
namespace {

std::uint64_t load_le(const std::uint8_t *p)
{
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

void store_le(std::uint8_t *p, std::uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// a·b·x^-128 in GF(2)[x]/(x^128 + x^127 + x^126 + x^121 + 1); element bit i is the coefficient
// of x^i. Horner over b's bits from the lowest: r = (r + b_i·a) / x, dividing by x after adding
// the modulus whenever the constant term is set.
void dot(std::uint64_t r[2], const std::uint64_t a[2], const std::uint64_t b[2])
{
    std::uint64_t lo = 0, hi = 0;
    for (int i = 0; i < 128; ++i) {
        const std::uint64_t bit = (b[i / 64] >> (i % 64)) & 1u;
        const std::uint64_t take = 0 - bit;
        lo ^= a[0] & take;
        hi ^= a[1] & take;
        const std::uint64_t odd = 0 - (lo & 1u);
        // Add x^127 + x^126 + x^121 + 1 (the x^128 term becomes x^127 after the shift).
        lo ^= odd & 1u;
        hi ^= odd & 0xc200000000000000ULL;
        lo = (lo >> 1) | (hi << 63);
        hi = (hi >> 1) ^ (odd & 0x8000000000000000ULL);
    }
    r[0] = lo;
    r[1] = hi;
}

} // namespace

Polyval::Polyval(const std::uint8_t key[16])
    : m_h {load_le(key), load_le(key + 8)}
{ }

Polyval::~Polyval()
{
    sodium_memzero(m_h, sizeof m_h);
    sodium_memzero(m_s, sizeof m_s);
}

void Polyval::block(const std::uint8_t in[16])
{
    const std::uint64_t x[2] = {m_s[0] ^ load_le(in), m_s[1] ^ load_le(in + 8)};
    dot(m_s, x, m_h);
}

void Polyval::update_padded(ByteView data)
{
    std::size_t at = 0;
    for (; at + 16 <= data.size(); at += 16)
        block(data.data() + at);
    if (at < data.size()) {
        std::uint8_t last[16] = {};
        std::memcpy(last, data.data() + at, data.size() - at);
        block(last);
        sodium_memzero(last, sizeof last);
    }
}

void Polyval::finish(std::uint8_t out[16]) const
{
    store_le(out, m_s[0]);
    store_le(out + 8, m_s[1]);
}

} // namespace sigproto::detail
