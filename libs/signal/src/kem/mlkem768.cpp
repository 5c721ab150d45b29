// Split ML-KEM-768 encapsulation on the shared lattice core. The first half samples r, e1, e2
// from G(m ‖ H(ek)) exactly as FIPS 203 encapsulation does and keeps r̂, e2 and m for the second.
#include "kem/mlkem768.h"

#include "crypto/keccak.h"
#include "kem/kyber.h"
#include "kem/poly.h"
#include "kem/reduce.h"

#include <array>
#include <cstring>
#include <sigproto/errors.h>

namespace sigproto::detail::kem::mlkem768 {
namespace {

// With k = 3, du = 10 and dv = 4 the sizes in the header follow: 384 · 3 = 1152, 32 · 10 · 3 = 960
// and 32 · 4 = 128.
constexpr const Params &kParams = kMlKem768;
constexpr unsigned kK = 3;
// ρ is the tail of the full 1184-byte key, right behind t̂.
constexpr std::size_t kRhoOffset = kEncapsulationKeySize;

// Guards buffer lengths only. A well-sized but wrong ciphertext does not throw; it ends in
// implicit rejection.
void require(bool ok, const char *what)
{
    if (!ok)
        throw Error(ErrorCode::InvalidArgument, what);
}

void put_i16(std::uint8_t *out, std::int16_t v)
{
    const auto u = static_cast<std::uint16_t>(v);
    out[0] = static_cast<std::uint8_t>(u);
    out[1] = static_cast<std::uint8_t>(u >> 8);
}

std::int16_t get_i16(const std::uint8_t *in)
{
    // Assembled unsigned and converted last, so the bytes ff ff give −1.
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(in[0] | (in[1] << 8)));
}

// Any 16-bit value to its canonical representative in [0, q).
std::int16_t canonical(std::int16_t a)
{
    return to_canonical(barrett_reduce(a));
}

// Small noise values are stored centred, so a −1 reads the same in either byte order.
std::int16_t centred(std::int16_t a)
{
    // Expects a in [0, q). For a = 3328, 1664 − 3328 is negative, the shift gives all ones and the
    // result is −1; for a = 2 the mask is 0 and 2 stays.
    return static_cast<std::int16_t>(a - (((kQ / 2 - a) >> 15) & kQ));
}

// An older writer stored the coefficients big-endian. e2 tells: its values lie in [−2, 2], and
// 0 and −1 look the same both ways, so the first other value decides.
bool state_is_byte_swapped(ByteView state)
{
    // e2 follows the three 512-byte polynomials of r̂, so it fills bytes 1536 to 2047.
    for (std::size_t i = 3 * 512; i < 4 * 512; i += 2) {
        const std::int16_t v = get_i16(state.data() + i);
        if (v == 0 || v == -1)
            continue;
        if (v == 1 || v == 2 || v == -2)
            return false;
        // 1, 2 and −2 as they look with their bytes exchanged: −2 is 0xfffe and reads as 0xfeff.
        // Other values count as not swapped.
        return v == 0x0100 || v == 0x0200 || v == static_cast<std::int16_t>(0xfeff);
    }
    return false;
}

} // namespace

Keys generate(ByteView seed)
{
    require(seed.size() == 64, "key generation seed must be 64 bytes");
    Bytes pk(kParams.public_key_bytes());
    SecretBytes sk(kParams.secret_key_bytes());
    // The 64-byte seed splits into d, which drives the CPA key, and z, the rejection secret stored
    // at the end of sk.
    kem_keypair(kParams, seed.first(32), seed.last(32), pk, sk.span());
    Keys keys;
    keys.encapsulation_key.assign(pk.begin(), pk.begin() + kEncapsulationKeySize);
    keys.header.assign(pk.begin() + kRhoOffset, pk.end());
    // The hash covers t̂ ‖ ρ, the same bytes kem_keypair hashed into sk, so both sides feed an
    // identical H(ek) to G.
    const auto h = sha3_256(pk);
    keys.header.insert(keys.header.end(), h.begin(), h.end());
    keys.decapsulation_key = std::move(sk);
    return keys;
}

FirstHalf encapsulate1(ByteView header, ByteView m)
{
    require(header.size() == kHeaderSize, "header must be 64 bytes");
    require(m.size() == kSymBytes, "encapsulation randomness must be 32 bytes");
    const ByteView rho = header.first(kSymBytes);
    const ByteView h_ek = header.subspan(kSymBytes, kSymBytes);

    // First half is the shared secret, second half the coins. Neither needs t̂, so the secret is
    // ready before the vector arrives.
    Wiped<std::array<std::uint8_t, 64>> kr;
    {
        std::uint8_t in[64];
        std::memcpy(in, m.data(), kSymBytes);
        std::memcpy(in + kSymBytes, h_ek.data(), kSymBytes);
        *kr = sha3_512(ByteView(in, sizeof in));
        wipe_memory(in, sizeof in);
    }
    const ByteView coins(kr->data() + kSymBytes, kSymBytes);

    Wiped<PolyVec> r, e1;
    Wiped<Poly> e2;
    // The nonce runs on across all three loops: r takes 0 to 2, e1 takes 3 to 5 and e2 takes 6.
    // Decapsulation re-encrypts and compares, so a changed order would make it reject.
    std::uint8_t nonce = 0;
    for (unsigned i = 0; i < kK; ++i)
        sample_cbd(r->p[i], coins, nonce++, kParams.eta1);
    for (unsigned i = 0; i < kK; ++i)
        sample_cbd(e1->p[i], coins, nonce++, kParams.eta2);
    sample_cbd(*e2, coins, nonce++, kParams.eta2);
    for (unsigned i = 0; i < kK; ++i)
        ntt(r->p[i]);

    FirstHalf out;
    out.ciphertext1.resize(kCiphertext1Size);
    const std::size_t u_poly_bytes = 32 * kParams.du;
    for (unsigned i = 0; i < kK; ++i) {
        PolyVec column;
        // sample_ntt takes the column index first, so passing i, j yields Â[j][i]: row i of the
        // transposed matrix, which encryption multiplies by r̂. Only one such row is held at a
        // time.
        for (unsigned j = 0; j < kK; ++j)
            sample_ntt(
                column.p[j], rho, static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(j));
        Wiped<Poly> u;
        ntt_dot(*u, column, *r, kK);
        inv_ntt(*u);
        // e1 was never transformed, so it can be added only after inv_ntt.
        poly_add(*u, *u, e1->p[i]);
        compress_pack(
            std::span(out.ciphertext1).subspan(u_poly_bytes * i, u_poly_bytes), *u, kParams.du);
    }

    out.state = SecretBytes(kEncapsStateSize);
    std::uint8_t *s = out.state.data();
    // s advances through the whole state: 1536 bytes of r̂, 512 of e2, then m at 2048, 2080 in
    // total. state_is_byte_swapped and encapsulate2 rely on these offsets.
    for (unsigned i = 0; i < kK; ++i)
        for (int c = 0; c < kN; ++c, s += 2)
            put_i16(s, r->p[i].c[c]);
    for (int c = 0; c < kN; ++c, s += 2)
        put_i16(s, centred(e2->c[c]));
    std::memcpy(s, m.data(), kSymBytes);

    out.shared_secret = SecretBytes(ByteView(kr->data(), kSymBytes));
    return out;
}

// Computes v = NTT⁻¹(t̂ · r̂) + e2 + μ from the saved state. Only sizes are checked here; whether
// the key belongs to the header used in the first half is for key_matches_header to tell.
Bytes encapsulate2(ByteView encapsulation_key, ByteView state)
{
    require(encapsulation_key.size() == kEncapsulationKeySize, "encapsulation key size");
    require(state.size() == kEncapsStateSize, "encapsulation state size");
    const bool swapped = state_is_byte_swapped(state);
    const auto coefficient = [&](std::size_t offset) {
        std::uint8_t b[2] = {state[offset], state[offset + 1]};
        if (swapped)
            std::swap(b[0], b[1]);
        // The canonical form is required, as ntt_dot reads coefficients as unsigned and poly_add
        // expects [0, q). A stored −1 becomes 3328.
        return canonical(get_i16(b));
    };

    Wiped<PolyVec> r;
    Wiped<Poly> e2, mu;
    std::size_t offset = 0;
    for (unsigned i = 0; i < kK; ++i)
        for (int c = 0; c < kN; ++c, offset += 2)
            r->p[i].c[c] = coefficient(offset);
    for (int c = 0; c < kN; ++c, offset += 2)
        e2->c[c] = coefficient(offset);
    // m is a byte string, so the swap repair does not apply to it.
    const ByteView m = state.subspan(offset, kSymBytes);
    for (int i = 0; i < kN; ++i) {
        const unsigned bit = (m[i / 8] >> (i % 8)) & 1u;
        // Each message bit, lowest bit of each byte first, becomes 0 or 1665, about q/2. The mask
        // avoids a branch on a secret bit.
        mu->c[i] = static_cast<std::int16_t>((0u - bit) & ((kQ + 1) / 2));
    }

    PolyVec t;
    for (unsigned i = 0; i < kK; ++i)
        poly_from_bytes(t.p[i], encapsulation_key.subspan(384 * i, 384));
    Wiped<Poly> v;
    ntt_dot(*v, t, *r, kK);
    inv_ntt(*v);
    poly_add(*v, *v, *e2);
    poly_add(*v, *v, *mu);
    Bytes ct2(kCiphertext2Size);
    compress_pack(ct2, *v, kParams.dv);
    return ct2;
}

SecretBytes decapsulate(ByteView decapsulation_key, ByteView ciphertext1, ByteView ciphertext2)
{
    require(decapsulation_key.size() == kDecapsulationKeySize, "decapsulation key size");
    require(ciphertext1.size() == kCiphertext1Size && ciphertext2.size() == kCiphertext2Size,
        "ciphertext size");
    // kem_decapsulate compares against one contiguous u ‖ v, so the halves are joined in that
    // order.
    std::array<std::uint8_t, kCiphertext1Size + kCiphertext2Size> ct;
    std::memcpy(ct.data(), ciphertext1.data(), kCiphertext1Size);
    std::memcpy(ct.data() + kCiphertext1Size, ciphertext2.data(), kCiphertext2Size);
    SecretBytes ss(kSymBytes);
    kem_decapsulate(kParams, decapsulation_key, ct, ss.span());
    return ss;
}

bool key_matches_header(ByteView encapsulation_key, ByteView header)
{
    // A wrong size is an ordinary mismatch here, not an exception.
    if (encapsulation_key.size() != kEncapsulationKeySize || header.size() != kHeaderSize)
        return false;
    // Every 12-bit value must already be reduced: decoding and re-encoding changes nothing.
    std::array<std::uint8_t, 384> again;
    for (unsigned i = 0; i < kK; ++i) {
        Poly p;
        const ByteView part = encapsulation_key.subspan(384 * i, 384);
        poly_from_bytes(p, part);
        poly_to_bytes(again, p);
        // A coefficient of 3329 decodes to 0 and re-encodes as 0, so the bytes differ and the key
        // is refused.
        if (std::memcmp(again.data(), part.data(), again.size()) != 0)
            return false;
    }
    // Rebuilds t̂ ‖ ρ as generate hashed it, taking ρ from the header; a change in either part
    // alters the digest.
    Bytes full(encapsulation_key.begin(), encapsulation_key.end());
    full.insert(full.end(), header.begin(), header.begin() + kSymBytes);
    const auto h = sha3_256(full);
    return std::memcmp(h.data(), header.data() + kSymBytes, kSymBytes) == 0;
}

} // namespace sigproto::detail::kem::mlkem768
