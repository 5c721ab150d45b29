// Arithmetic modulo q = 3329 with multiply-and-shift reductions only: no division or branch
// that depends on a coefficient, so secret polynomials take the same time whatever their value.
#include "kem/poly.h"

#include "crypto/keccak.h"

#include <sodium.h>

namespace sigproto::detail::kem {
namespace {

constexpr std::uint32_t kQu = kQ;

// x − q if x ≥ q, for x < 2q; branch-free.
constexpr std::uint16_t cond_sub_q(std::uint32_t x)
{
    const std::uint32_t t = x - kQu;
    return static_cast<std::uint16_t>(t + (kQu & (0u - (t >> 31))));
}

// x mod q for any 32-bit x: floor(2^32 / q) underestimates the quotient by at most one.
constexpr std::uint16_t reduce(std::uint32_t x)
{
    const auto quotient = static_cast<std::uint32_t>((std::uint64_t {x} * 1290167u) >> 32);
    return cond_sub_q(x - quotient * kQu);
}

constexpr std::uint16_t mul(std::uint16_t a, std::uint16_t b)
{
    return reduce(std::uint32_t {a} * b);
}

constexpr std::uint16_t pow_mod(std::uint32_t base, unsigned exp)
{
    std::uint32_t r = 1;
    for (unsigned i = 0; i < exp; ++i)
        r = reduce(r * base);
    return static_cast<std::uint16_t>(r);
}

constexpr unsigned bit_rev7(unsigned i)
{
    unsigned r = 0;
    for (int b = 0; b < 7; ++b)
        r |= ((i >> b) & 1u) << (6 - b);
    return r;
}

// ζ = 17 is a primitive 256th root of unity modulo q.
struct Tables
{
    std::uint16_t zeta[128]; // ζ^brv7(i)
    std::uint16_t gamma[128]; // ζ^(2·brv7(i) + 1)
};

constexpr Tables make_tables()
{
    Tables t {};
    for (unsigned i = 0; i < 128; ++i) {
        t.zeta[i] = pow_mod(17, bit_rev7(i));
        t.gamma[i] = pow_mod(17, 2 * bit_rev7(i) + 1);
    }
    return t;
}

constexpr Tables kTables = make_tables();
constexpr std::uint16_t kInv128 = 3303; // 128^-1 mod q

} // namespace

void wipe_memory(void *data, std::size_t size)
{
    sodium_memzero(data, size);
}

void poly_add(Poly &r, const Poly &a, const Poly &b)
{
    for (int i = 0; i < kN; ++i)
        r.c[i] = cond_sub_q(std::uint32_t {a.c[i]} + b.c[i]);
}

void poly_sub(Poly &r, const Poly &a, const Poly &b)
{
    for (int i = 0; i < kN; ++i)
        r.c[i] = cond_sub_q(std::uint32_t {a.c[i]} + kQu - b.c[i]);
}

void ntt(Poly &p)
{
    unsigned k = 1;
    for (int len = 128; len >= 2; len >>= 1) {
        for (int start = 0; start < kN; start += 2 * len) {
            const std::uint16_t zeta = kTables.zeta[k++];
            for (int j = start; j < start + len; ++j) {
                const std::uint16_t t = mul(zeta, p.c[j + len]);
                p.c[j + len] = cond_sub_q(std::uint32_t {p.c[j]} + kQu - t);
                p.c[j] = cond_sub_q(std::uint32_t {p.c[j]} + t);
            }
        }
    }
}

void inv_ntt(Poly &p)
{
    unsigned k = 127;
    for (int len = 2; len <= 128; len <<= 1) {
        for (int start = 0; start < kN; start += 2 * len) {
            const std::uint16_t zeta = kTables.zeta[k--];
            for (int j = start; j < start + len; ++j) {
                const std::uint16_t t = p.c[j];
                p.c[j] = cond_sub_q(std::uint32_t {t} + p.c[j + len]);
                p.c[j + len] = mul(zeta, cond_sub_q(std::uint32_t {p.c[j + len]} + kQu - t));
            }
        }
    }
    for (auto &c : p.c)
        c = mul(c, kInv128);
}

void ntt_mul_acc(Poly &r, const Poly &a, const Poly &b)
{
    for (int i = 0; i < 128; ++i) {
        const std::uint32_t a0 = a.c[2 * i], a1 = a.c[2 * i + 1];
        const std::uint32_t b0 = b.c[2 * i], b1 = b.c[2 * i + 1];
        const std::uint32_t c0
            = a0 * b0 + mul(static_cast<std::uint16_t>(reduce(a1 * b1)), kTables.gamma[i]);
        const std::uint32_t c1 = a0 * b1 + a1 * b0;
        r.c[2 * i] = reduce(r.c[2 * i] + c0);
        r.c[2 * i + 1] = reduce(r.c[2 * i + 1] + c1);
    }
}

void sample_ntt(Poly &r, ByteView rho, std::uint8_t j, std::uint8_t i)
{
    Shake128 xof;
    xof.absorb(rho);
    const std::uint8_t idx[2] = {j, i};
    xof.absorb(idx);
    std::uint8_t buf[Shake128::kRate];
    int n = 0;
    while (n < kN) {
        xof.squeeze(buf);
        for (std::size_t pos = 0; pos + 3 <= sizeof buf && n < kN; pos += 3) {
            const std::uint16_t d1 = buf[pos] | ((buf[pos + 1] & 0x0f) << 8);
            const std::uint16_t d2 = (buf[pos + 1] >> 4) | (buf[pos + 2] << 4);
            if (d1 < kQ)
                r.c[n++] = d1;
            if (d2 < kQ && n < kN)
                r.c[n++] = d2;
        }
    }
}

void sample_cbd(Poly &r, ByteView seed, std::uint8_t nonce, unsigned eta)
{
    std::uint8_t buf[64 * 3];
    const std::span<std::uint8_t> out(buf, 64 * eta);
    Shake256 prf;
    prf.absorb(seed);
    prf.absorb(ByteView(&nonce, 1));
    prf.squeeze(out);
    // Coefficient i uses bits [2·eta·i, 2·eta·(i+1)) of the stream: eta ones, then eta minus ones.
    for (int i = 0; i < kN; ++i) {
        std::uint32_t a = 0, b = 0;
        for (unsigned j = 0; j < eta; ++j) {
            const unsigned bit_a = 2 * eta * i + j;
            const unsigned bit_b = bit_a + eta;
            a += (buf[bit_a / 8] >> (bit_a % 8)) & 1u;
            b += (buf[bit_b / 8] >> (bit_b % 8)) & 1u;
        }
        r.c[i] = cond_sub_q(a + kQu - b);
    }
    sodium_memzero(buf, sizeof buf);
}

std::uint16_t compress(std::uint16_t x, unsigned d)
{
    // round(2^d · x / q) mod 2^d. The quotient by q is a multiplication by ⌈2^35 / q⌉, exact for
    // numerators below 2^23 (ours are below 2^12 · q + q).
    const std::uint64_t num = (std::uint64_t {x} << d) + kQu / 2;
    const auto quotient = static_cast<std::uint32_t>((num * 10321340u) >> 35);
    return static_cast<std::uint16_t>(quotient & ((1u << d) - 1));
}

std::uint16_t decompress(std::uint16_t y, unsigned d)
{
    return static_cast<std::uint16_t>((std::uint32_t {y} * kQu + (1u << (d - 1))) >> d);
}

void pack(std::span<std::uint8_t> out, const Poly &p, unsigned d)
{
    std::uint32_t acc = 0;
    unsigned bits = 0;
    std::size_t o = 0;
    for (int i = 0; i < kN; ++i) {
        acc |= std::uint32_t {p.c[i]} << bits;
        bits += d;
        while (bits >= 8) {
            out[o++] = static_cast<std::uint8_t>(acc);
            acc >>= 8;
            bits -= 8;
        }
    }
}

void unpack(Poly &p, ByteView in, unsigned d)
{
    std::uint32_t acc = 0;
    unsigned bits = 0;
    std::size_t o = 0;
    const std::uint32_t mask = (1u << d) - 1;
    for (int i = 0; i < kN; ++i) {
        while (bits < d) {
            acc |= std::uint32_t {in[o++]} << bits;
            bits += 8;
        }
        p.c[i] = static_cast<std::uint16_t>(acc & mask);
        acc >>= d;
        bits -= d;
    }
}

void poly_to_bytes(std::span<std::uint8_t> out, const Poly &p)
{
    pack(out, p, 12);
}

void poly_from_bytes(Poly &p, ByteView in)
{
    unpack(p, in, 12);
    for (auto &c : p.c)
        c = cond_sub_q(c); // 12-bit values are below 2q
}

} // namespace sigproto::detail::kem
