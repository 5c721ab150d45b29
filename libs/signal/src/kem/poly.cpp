// Arithmetic modulo q = 3329 with multiply-and-shift reductions only: no division or branch
// that depends on a coefficient, so secret polynomials take the same time whatever their value.
#include "kem/poly.h"

#include "crypto/keccak.h"
#include "kem/reduce.h"

#include <sodium.h>
#include <utility>

namespace sigproto::detail::kem {
namespace {

constexpr std::uint32_t kQu = kQ;

// x − q if x ≥ q, for x < 2q; branch-free.
constexpr std::int16_t cond_sub_q(std::uint32_t x)
{
    const std::uint32_t t = x - kQu;
    return static_cast<std::int16_t>(t + (kQu & (0u - (t >> 31))));
}

// x mod q for any 32-bit x: floor(2^32 / q) underestimates the quotient by at most one.
constexpr std::int16_t reduce(std::uint32_t x)
{
    const auto quotient = static_cast<std::uint32_t>((std::uint64_t {x} * 1290167u) >> 32);
    return cond_sub_q(x - quotient * kQu);
}

constexpr std::uint32_t u32(std::int16_t canonical)
{
    return static_cast<std::uint32_t>(canonical);
}

// round(2^d · x / q) mod 2^d. The quotient by q is a multiplication by ⌈2^35 / q⌉, exact for
// numerators below 2^23 (ours are below 2^12 · q + q).
constexpr std::uint16_t compress_value(std::uint32_t x, unsigned d)
{
    const std::uint64_t num = (std::uint64_t {x} << d) + kQu / 2;
    const auto quotient = static_cast<std::uint32_t>((num * 10321340u) >> 35);
    return static_cast<std::uint16_t>(quotient & ((1u << d) - 1));
}

constexpr std::uint16_t decompress_value(std::uint32_t y, unsigned d)
{
    return static_cast<std::uint16_t>((y * kQu + (1u << (d - 1))) >> d);
}

constexpr std::uint32_t pow_mod(std::uint32_t base, unsigned exp)
{
    std::uint32_t r = 1;
    for (unsigned i = 0; i < exp; ++i)
        r = u32(reduce(r * base));
    return r;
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
    std::int16_t zeta_mont[128]; // ζ^brv7(i) · 2^16 mod q, centred, for fqmul
    std::uint32_t gamma[128]; // ζ^(2·brv7(i) + 1), canonical
};

constexpr Tables make_tables()
{
    Tables t {};
    for (unsigned i = 0; i < 128; ++i) {
        const auto z = static_cast<std::int32_t>(u32(reduce(pow_mod(17, bit_rev7(i)) * kMont)));
        t.zeta_mont[i] = static_cast<std::int16_t>(z > kQ / 2 ? z - kQ : z);
        t.gamma[i] = pow_mod(17, 2 * bit_rev7(i) + 1);
    }
    return t;
}

constexpr Tables kTables = make_tables();
// fqmul by 2^9 = 2^16 / 128 divides by 128, which undoes the scaling of the inverse transform.
constexpr std::int16_t kInvNttScale = 512;

} // namespace

void wipe_memory(void *data, std::size_t size)
{
    sodium_memzero(data, size);
}

void poly_add(Poly &r, const Poly &a, const Poly &b)
{
    for (int i = 0; i < kN; ++i)
        r.c[i] = to_canonical(static_cast<std::int16_t>(a.c[i] + b.c[i] - kQ));
}

void poly_sub(Poly &r, const Poly &a, const Poly &b)
{
    for (int i = 0; i < kN; ++i)
        r.c[i] = to_canonical(static_cast<std::int16_t>(a.c[i] - b.c[i]));
}

namespace {

// One layer per instantiation: with the butterfly distance fixed, the compilers vectorize the
// inner loop on their own (eight lanes of 16 bits even on baseline x86-64).
template <int Len> void ntt_layer(std::array<std::int16_t, kN> &r, unsigned &k)
{
    for (int start = 0; start < kN; start += 2 * Len) {
        const std::int16_t zeta = kTables.zeta_mont[k++];
        for (int j = start; j < start + Len; ++j) {
            const std::int16_t t = fqmul(r[j + Len], zeta);
            r[j + Len] = static_cast<std::int16_t>(r[j] - t);
            r[j] = static_cast<std::int16_t>(r[j] + t);
        }
    }
}

template <int Len> void inv_ntt_layer(std::array<std::int16_t, kN> &r, unsigned &k)
{
    for (int start = 0; start < kN; start += 2 * Len) {
        const std::int16_t zeta = kTables.zeta_mont[k--];
        for (int j = start; j < start + Len; ++j) {
            const std::int16_t t = r[j];
            r[j] = barrett_reduce(static_cast<std::int16_t>(t + r[j + Len]));
            r[j + Len] = fqmul(static_cast<std::int16_t>(r[j + Len] - t), zeta);
        }
    }
}

} // namespace

// Cooley–Tukey layers without reductions: each adds less than q in magnitude, so the values stay
// below 8q < 2^15 until the final Barrett reduction.
void ntt(Poly &p)
{
    unsigned k = 1;
    ntt_layer<128>(p.c, k);
    ntt_layer<64>(p.c, k);
    ntt_layer<32>(p.c, k);
    ntt_layer<16>(p.c, k);
    ntt_layer<8>(p.c, k);
    ntt_layer<4>(p.c, k);
    ntt_layer<2>(p.c, k);
    for (auto &c : p.c)
        c = to_canonical(barrett_reduce(c));
}

// Gentleman–Sande layers: the sums are Barrett-reduced each layer, the differences leave fqmul
// below q, so nothing overflows 16 bits.
void inv_ntt(Poly &p)
{
    unsigned k = 127;
    inv_ntt_layer<2>(p.c, k);
    inv_ntt_layer<4>(p.c, k);
    inv_ntt_layer<8>(p.c, k);
    inv_ntt_layer<16>(p.c, k);
    inv_ntt_layer<32>(p.c, k);
    inv_ntt_layer<64>(p.c, k);
    inv_ntt_layer<128>(p.c, k);
    for (auto &c : p.c)
        c = to_canonical(fqmul(c, kInvNttScale));
}

void ntt_dot(Poly &r, const PolyVec &a, const PolyVec &b, unsigned k)
{
    // With canonical inputs every sum below is under (2k + 1)·q² < 2^32 for k ≤ kMaxK. Sums are
    // kept per coefficient pair, one polynomial at a time, so that the loops vectorize.
    struct Sums
    {
        std::uint32_t even[kN / 2], odd_odd[kN / 2], odd[kN / 2];
    };
    Wiped<Sums> sums;
    for (unsigned v = 0; v < k; ++v) {
        const auto &x = a.p[v].c;
        const auto &y = b.p[v].c;
        for (int i = 0; i < kN / 2; ++i) {
            const std::uint32_t a0 = u32(x[2 * i]), a1 = u32(x[2 * i + 1]);
            const std::uint32_t b0 = u32(y[2 * i]), b1 = u32(y[2 * i + 1]);
            sums->even[i] += a0 * b0;
            sums->odd_odd[i] += a1 * b1;
            sums->odd[i] += a0 * b1 + a1 * b0;
        }
    }
    for (int i = 0; i < kN / 2; ++i) {
        r.c[2 * i] = reduce(sums->even[i] + u32(reduce(sums->odd_odd[i])) * kTables.gamma[i]);
        r.c[2 * i + 1] = reduce(sums->odd[i]);
    }
}

void sample_ntt(Poly &r, ByteView rho, std::uint8_t j, std::uint8_t i)
{
    Shake128 xof;
    xof.absorb(rho);
    const std::uint8_t idx[2] = {j, i};
    xof.absorb(idx);
    // Three blocks nearly always suffice (about 2.3 blocks on average); more are drawn one by one.
    std::uint8_t buf[3 * Shake128::kRate];
    std::span<std::uint8_t> chunk(buf);
    int n = 0;
    while (n < kN) {
        xof.squeeze(chunk);
        std::size_t pos = 0;
        // While two slots are left, store both candidates and advance over the accepted ones:
        // the rejections (a fifth of them, at random) cost no mispredicted branches.
        for (; pos + 3 <= chunk.size() && n <= kN - 2; pos += 3) {
            const auto d1 = static_cast<std::int16_t>(buf[pos] | ((buf[pos + 1] & 0x0f) << 8));
            const auto d2 = static_cast<std::int16_t>((buf[pos + 1] >> 4) | (buf[pos + 2] << 4));
            r.c[n] = d1;
            n += d1 < kQ;
            r.c[n] = d2;
            n += d2 < kQ;
        }
        for (; pos + 3 <= chunk.size() && n < kN; pos += 3) {
            const auto d1 = static_cast<std::int16_t>(buf[pos] | ((buf[pos + 1] & 0x0f) << 8));
            const auto d2 = static_cast<std::int16_t>((buf[pos + 1] >> 4) | (buf[pos + 2] << 4));
            if (d1 < kQ)
                r.c[n++] = d1;
            if (d2 < kQ && n < kN)
                r.c[n++] = d2;
        }
        chunk = chunk.first(Shake128::kRate);
    }
}

namespace {

std::uint32_t load_le(const std::uint8_t *p, int bytes)
{
    std::uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

// a − b for a, b in [0, η]: the canonical form of a value in [−η, η].
std::int16_t centred_difference(std::uint32_t a, std::uint32_t b)
{
    return cond_sub_q(a + kQu - b);
}

} // namespace

void sample_cbd(Poly &r, ByteView seed, std::uint8_t nonce, unsigned eta)
{
    std::uint8_t buf[64 * 3];
    const std::span<std::uint8_t> out(buf, 64 * eta);
    Shake256 prf;
    prf.absorb(seed);
    prf.absorb(ByteView(&nonce, 1));
    prf.squeeze(out);
    // Coefficient i uses bits [2·eta·i, 2·eta·(i+1)) of the stream: eta ones, then eta minus ones.
    // The ones are counted for all fields of a byte or word at once, by adding its bit planes.
    if (eta == 2) {
        for (int i = 0; i < kN / 2; ++i) {
            const std::uint32_t t = buf[i];
            const std::uint32_t d = (t & 0x55u) + ((t >> 1) & 0x55u);
            r.c[2 * i] = centred_difference(d & 3u, (d >> 2) & 3u);
            r.c[2 * i + 1] = centred_difference((d >> 4) & 3u, (d >> 6) & 3u);
        }
    } else {
        for (int i = 0; i < kN / 4; ++i) {
            const std::uint32_t t = load_le(buf + 3 * i, 3);
            const std::uint32_t d
                = (t & 0x249249u) + ((t >> 1) & 0x249249u) + ((t >> 2) & 0x249249u);
            for (int j = 0; j < 4; ++j)
                r.c[4 * i + j] = centred_difference((d >> (6 * j)) & 7u, (d >> (6 * j + 3)) & 7u);
        }
    }
    sodium_memzero(buf, sizeof buf);
}

std::uint16_t compress(std::uint16_t x, unsigned d)
{
    return compress_value(x, d);
}

std::uint16_t decompress(std::uint16_t y, unsigned d)
{
    return decompress_value(y, d);
}

namespace {

// Eight values of D bits fill exactly D bytes, so a group starts on a byte edge and value i of a
// group sits at bit i·D of it: with D fixed, every offset and shift below is a constant after
// unrolling, and a value spans at most three bytes (7 + 12 bits).
template <unsigned D> void pack_fixed(std::uint8_t *out, const Poly &p)
{
    for (int g = 0; g < kN / 8; ++g, out += D) {
        for (unsigned b = 0; b < D; ++b)
            out[b] = 0;
        for (unsigned i = 0; i < 8; ++i) {
            const std::uint32_t v = u32(p.c[8 * g + i]) << (i * D % 8);
            const unsigned at = i * D / 8;
            out[at] |= static_cast<std::uint8_t>(v);
            if (i * D % 8 + D > 8)
                out[at + 1] |= static_cast<std::uint8_t>(v >> 8);
            if (i * D % 8 + D > 16)
                out[at + 2] |= static_cast<std::uint8_t>(v >> 16);
        }
    }
}

template <unsigned D> void unpack_fixed(Poly &p, const std::uint8_t *in)
{
    for (int g = 0; g < kN / 8; ++g, in += D) {
        for (unsigned i = 0; i < 8; ++i) {
            const unsigned at = i * D / 8;
            std::uint32_t v = in[at];
            if (i * D % 8 + D > 8)
                v |= std::uint32_t {in[at + 1]} << 8;
            if (i * D % 8 + D > 16)
                v |= std::uint32_t {in[at + 2]} << 16;
            p.c[8 * g + i] = static_cast<std::int16_t>((v >> (i * D % 8)) & ((1u << D) - 1));
        }
    }
}

using PackFn = void (*)(std::uint8_t *, const Poly &);
using UnpackFn = void (*)(Poly &, const std::uint8_t *);

template <std::size_t... D> constexpr auto pack_table(std::index_sequence<D...>)
{
    return std::array<PackFn, sizeof...(D)> {pack_fixed<D + 1>...};
}

template <std::size_t... D> constexpr auto unpack_table(std::index_sequence<D...>)
{
    return std::array<UnpackFn, sizeof...(D)> {unpack_fixed<D + 1>...};
}

constexpr auto kPack = pack_table(std::make_index_sequence<12>());
constexpr auto kUnpack = unpack_table(std::make_index_sequence<12>());

} // namespace

void pack(std::span<std::uint8_t> out, const Poly &p, unsigned d)
{
    kPack.at(d - 1)(out.data(), p);
}

void unpack(Poly &p, ByteView in, unsigned d)
{
    kUnpack.at(d - 1)(p, in.data());
}

void compress_pack(std::span<std::uint8_t> out, const Poly &p, unsigned d)
{
    Poly c;
    for (int i = 0; i < kN; ++i)
        c.c[i] = static_cast<std::int16_t>(compress_value(u32(p.c[i]), d));
    pack(out, c, d);
}

void unpack_decompress(Poly &p, ByteView in, unsigned d)
{
    unpack(p, in, d);
    for (auto &c : p.c)
        c = static_cast<std::int16_t>(decompress_value(u32(c), d));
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
