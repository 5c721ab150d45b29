// IND-CPA layer: matrix and noise sampling, t̂ = Â∘ŝ + ê, u = A^T r + e1, v = t^T r + e2 + ⌈q/2⌉m.
#include "kem/indcpa.h"

#include "crypto/keccak.h"
#include "kem/poly.h"

#include <cstring>

namespace sigproto::detail::kem {
namespace {

// A polynomial has 256 coefficients of 12 bits each, hence 384 bytes.
void pack_vec(std::span<std::uint8_t> out, const PolyVec &v, unsigned k)
{
    for (unsigned i = 0; i < k; ++i)
        poly_to_bytes(out.subspan(384 * i, 384), v.p[i]);
}

void unpack_vec(PolyVec &v, ByteView in, unsigned k)
{
    for (unsigned i = 0; i < k; ++i)
        poly_from_bytes(v.p[i], in.subspan(384 * i, 384));
}

} // namespace

void cpa_keypair(
    const Params &params, ByteView d, std::span<std::uint8_t> pk, std::span<std::uint8_t> sk)
{
    const unsigned k = params.k;
    // (ρ, σ) = G(d), with the k byte appended under FIPS 203 only.
    std::uint8_t seed_in[kSymBytes + 1];
    std::memcpy(seed_in, d.data(), kSymBytes);
    // The k byte is always stored, but seed_len decides whether it is hashed: 33 bytes go in for
    // FIPS 203 and 32 otherwise.
    seed_in[kSymBytes] = static_cast<std::uint8_t>(k);
    const std::size_t seed_len = params.variant == Variant::Fips203 ? kSymBytes + 1 : kSymBytes;
    Wiped<std::array<std::uint8_t, 64>> rho_sigma;
    *rho_sigma = sha3_512(ByteView(seed_in, seed_len));
    wipe_memory(seed_in, sizeof seed_in);
    const ByteView rho(rho_sigma->data(), kSymBytes);
    const ByteView sigma(rho_sigma->data() + kSymBytes, kSymBytes);

    Wiped<PolyVec> s, e;
    // One nonce runs on through both vectors so that no two polynomials share a noise stream. With
    // k = 4, s takes 0 to 3 and e takes 4 to 7; changing the order changes the key a seed yields.
    std::uint8_t nonce = 0;
    for (unsigned i = 0; i < k; ++i)
        sample_cbd(s->p[i], sigma, nonce++, params.eta1);
    for (unsigned i = 0; i < k; ++i)
        sample_cbd(e->p[i], sigma, nonce++, params.eta1);
    for (unsigned i = 0; i < k; ++i) {
        ntt(s->p[i]);
        ntt(e->p[i]);
    }

    // The matrix is expanded one row at a time from the public ρ, so t and row are not wiped,
    // unlike s and e. The sum stays in the NTT domain, and both keys are stored that way.
    PolyVec t;
    for (unsigned i = 0; i < k; ++i) {
        PolyVec row;
        for (unsigned j = 0; j < k; ++j)
            sample_ntt(row.p[j], rho, static_cast<std::uint8_t>(j), static_cast<std::uint8_t>(i));
        ntt_dot(t.p[i], row, *s, k);
        poly_add(t.p[i], t.p[i], e->p[i]);
    }
    pack_vec(pk, t, k);
    std::memcpy(pk.data() + params.poly_vec_bytes(), rho.data(), kSymBytes);
    pack_vec(sk, *s, k);
}

void cpa_encrypt(
    const Params &params, ByteView pk, ByteView m, ByteView coins, std::span<std::uint8_t> ct)
{
    const unsigned k = params.k;
    PolyVec t;
    unpack_vec(t, pk, k);
    const ByteView rho = pk.subspan(params.poly_vec_bytes(), kSymBytes);

    Wiped<PolyVec> r, e1;
    Wiped<Poly> e2, mu;
    // The coins replace fresh randomness, so the nonce order is part of the result: with k = 4, r
    // takes 0 to 3, e1 takes 4 to 7 and e2 takes 8.
    std::uint8_t nonce = 0;
    for (unsigned i = 0; i < k; ++i)
        sample_cbd(r->p[i], coins, nonce++, params.eta1);
    for (unsigned i = 0; i < k; ++i)
        sample_cbd(e1->p[i], coins, nonce++, params.eta2);
    sample_cbd(*e2, coins, nonce++, params.eta2);
    for (unsigned i = 0; i < k; ++i)
        ntt(r->p[i]);

    // u[i] = NTT^-1(Σ_j Â[j][i] ∘ r̂[j]) + e1[i]
    Wiped<PolyVec> u;
    for (unsigned i = 0; i < k; ++i) {
        // The index bytes are swapped against cpa_keypair, which gives the transpose. Entry
        // Â[0][1] is sampled with bytes (1, 0) in both functions.
        PolyVec column;
        for (unsigned j = 0; j < k; ++j)
            sample_ntt(
                column.p[j], rho, static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(j));
        ntt_dot(u->p[i], column, *r, k);
        inv_ntt(u->p[i]);
        poly_add(u->p[i], u->p[i], e1->p[i]);
    }

    Wiped<Poly> v;
    ntt_dot(*v, t, *r, k);
    inv_ntt(*v);
    poly_add(*v, *v, *e2);
    for (int i = 0; i < kN; ++i) {
        const unsigned bit = (m[i / 8] >> (i % 8)) & 1u;
        // Negating the bit gives a mask of all zeros or all ones, so a message bit becomes 0 or
        // 1665 (for q = 3329) without a branch on it.
        mu->c[i] = static_cast<std::int16_t>((0u - bit) & ((kQ + 1) / 2));
    }
    poly_add(*v, *v, *mu);

    // 256 coefficients of du bits fill 32·du bytes, for example 352 when du is 11.
    const std::size_t u_poly_bytes = 32 * params.du;
    for (unsigned i = 0; i < k; ++i)
        compress_pack(ct.subspan(u_poly_bytes * i, u_poly_bytes), u->p[i], params.du);
    compress_pack(ct.subspan(params.u_bytes(), params.v_bytes()), *v, params.dv);
}

void cpa_decrypt(const Params &params, ByteView sk, ByteView ct, std::span<std::uint8_t> m)
{
    const unsigned k = params.k;
    Wiped<PolyVec> s;
    unpack_vec(*s, sk, k);

    const std::size_t u_poly_bytes = 32 * params.du;
    PolyVec u;
    for (unsigned i = 0; i < k; ++i) {
        unpack_decompress(u.p[i], ct.subspan(u_poly_bytes * i, u_poly_bytes), params.du);
        ntt(u.p[i]);
    }
    Wiped<Poly> w;
    ntt_dot(*w, *s, u, k);
    inv_ntt(*w);
    Wiped<Poly> v;
    unpack_decompress(*v, ct.subspan(params.u_bytes(), params.v_bytes()), params.dv);
    // Subtracting ŝ·û cancels the shared term and leaves the message polynomial plus small noise.
    // Rounding to one bit then reads values near q/2 as 1 and values near 0 or q as 0.
    poly_sub(*v, *v, *w);

    // The loop below only ORs bits in, so the output has to start at zero.
    std::memset(m.data(), 0, kSymBytes);
    for (int i = 0; i < kN; ++i)
        m[i / 8] |= static_cast<std::uint8_t>(compress(v->c[i], 1) << (i % 8));
}

} // namespace sigproto::detail::kem
