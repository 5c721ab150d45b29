// Keccak-f[1600] and its sponge, written from FIPS 202. Lanes are little-endian 64-bit words.
#include "crypto/keccak.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <sigproto/errors.h>
#include <sodium.h>

namespace sigproto::detail {
namespace {

// clang-format off
constexpr std::uint64_t kRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};
// clang-format on

std::uint64_t load64_le(const std::uint8_t *p)
{
    // Both branches give the same value: the bytes 01 02 followed by six zeros load as 0x0201 on
    // every platform. memcpy also allows p to be unaligned.
    std::uint64_t v = 0;
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(&v, p, 8);
    } else {
        // Runs from the last byte down, so that p[0] ends in the lowest eight bits.
        for (int i = 7; i >= 0; --i)
            v = (v << 8) | p[i];
    }
    return v;
}

// The inverse of load64_le: the lowest eight bits go to p[0], whatever the host's byte order.
void store64_le(std::uint8_t *p, std::uint64_t v)
{
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(p, &v, 8);
    } else {
        for (int i = 0; i < 8; ++i)
            p[i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
}

// XORs n bytes into the state from byte offset pos: whole lanes where aligned, bytes at the edges.
void xor_bytes(
    std::array<std::uint64_t, 25> &state, std::size_t pos, const std::uint8_t *in, std::size_t n)
{
    // With pos = 5 and n = 20, this loop takes 3 bytes to finish lane 0, the next takes 16 bytes
    // for lanes 1 and 2, and the last puts 1 byte into lane 3.
    for (; n > 0 && pos % 8 != 0; --n, ++pos)
        state[pos / 8] ^= std::uint64_t {*in++} << (8 * (pos % 8));
    // Here pos is a multiple of 8 or n is already 0, so each step covers exactly one lane.
    for (; n >= 8; n -= 8, pos += 8, in += 8)
        state[pos / 8] ^= load64_le(in);
    for (; n > 0; --n, ++pos)
        state[pos / 8] ^= std::uint64_t {*in++} << (8 * (pos % 8));
}

// Mirrors xor_bytes with the same split into head, whole lanes and tail, but only reads the state.
// The caller must keep pos + n within the 200 bytes of the state.
void extract_bytes(
    const std::array<std::uint64_t, 25> &state, std::size_t pos, std::uint8_t *out, std::size_t n)
{
    for (; n > 0 && pos % 8 != 0; --n, ++pos)
        *out++ = static_cast<std::uint8_t>(state[pos / 8] >> (8 * (pos % 8)));
    for (; n >= 8; n -= 8, pos += 8, out += 8)
        store64_le(out, state[pos / 8]);
    for (; n > 0; --n, ++pos)
        *out++ = static_cast<std::uint8_t>(state[pos / 8] >> (8 * (pos % 8)));
}

} // namespace

// Lanes live in locals, two rounds per iteration (A → E → A) with every index fixed, and each row
// of chi is written as soon as its five inputs exist while the next theta's column parities are
// summed on the way: the state stays in registers as far as they go. Lanes 1, 2, 8, 12, 17 and 20
// are held complemented inside the loop ("lane complementing" of the Keccak implementation
// overview), which turns most of chi's and-not into a plain and or or: 8 NOTs a round, not 25.
void keccak_f1600(std::array<std::uint64_t, 25> &s)
{
    // Lane s[x + 5 * y] sits in column x and row y. The caller's array always holds plain lanes;
    // the complemented form exists only in these locals.
    std::uint64_t a00 = s[0], a01 = ~s[1], a02 = ~s[2], a03 = s[3], a04 = s[4];
    std::uint64_t a05 = s[5], a06 = s[6], a07 = s[7], a08 = ~s[8], a09 = s[9];
    std::uint64_t a10 = s[10], a11 = s[11], a12 = ~s[12], a13 = s[13], a14 = s[14];
    std::uint64_t a15 = s[15], a16 = s[16], a17 = ~s[17], a18 = s[18], a19 = s[19];
    std::uint64_t a20 = ~s[20], a21 = s[21], a22 = s[22], a23 = s[23], a24 = s[24];
    // These need no starting value, since the first half of each iteration writes all 25 before
    // the second half reads them.
    std::uint64_t e00, e01, e02, e03, e04;
    std::uint64_t e05, e06, e07, e08, e09;
    std::uint64_t e10, e11, e12, e13, e14;
    std::uint64_t e15, e16, e17, e18, e19;
    std::uint64_t e20, e21, e22, e23, e24;
    // The parities include the complemented lanes. Columns 0, 1 and 3 hold one such lane and
    // column 2 holds three, so c0 to c3 come out complemented and c4 plain. The chi formulas below
    // count on exactly this pattern.
    std::uint64_t c0 = a00 ^ a05 ^ a10 ^ a15 ^ a20;
    std::uint64_t c1 = a01 ^ a06 ^ a11 ^ a16 ^ a21;
    std::uint64_t c2 = a02 ^ a07 ^ a12 ^ a17 ^ a22;
    std::uint64_t c3 = a03 ^ a08 ^ a13 ^ a18 ^ a23;
    std::uint64_t c4 = a04 ^ a09 ^ a14 ^ a19 ^ a24;
    // Each pass does an even round from a to e and an odd round from e back to a, so 12 passes
    // make 24 rounds and no lanes are copied between them.
    for (int round = 0; round < 24; round += 2) {
        {
            // Theta: each column takes the parity of its left neighbour and the rotated parity of
            // its right one. All five d values must be computed before c0 to c4 are refilled
            // below.
            const std::uint64_t d0 = c4 ^ std::rotl(c1, 1);
            const std::uint64_t d1 = c0 ^ std::rotl(c2, 1);
            const std::uint64_t d2 = c1 ^ std::rotl(c3, 1);
            const std::uint64_t d3 = c2 ^ std::rotl(c4, 1);
            const std::uint64_t d4 = c3 ^ std::rotl(c0, 1);
            {
                // Applies theta, rho and pi in one go: lanes 0, 6, 12, 18 and 24 become the new
                // row 0, each rotated by its fixed offset.
                const std::uint64_t b0 = a00 ^ d0;
                const std::uint64_t b1 = std::rotl(a06 ^ d1, 44);
                const std::uint64_t b2 = std::rotl(a12 ^ d2, 43);
                const std::uint64_t b3 = std::rotl(a18 ^ d3, 21);
                const std::uint64_t b4 = std::rotl(a24 ^ d4, 14);
                const std::uint64_t nb2 = ~b2;
                // Here b0 and b2 are complemented and b1 is plain, so b0 ^ (b1 | b2) equals the
                // plain chi result B0 ^ (~B1 & B2). The round constant goes into lane 0 only.
                e00 = b0 ^ (b1 | b2) ^ kRoundConstants[round];
                e01 = b1 ^ (nb2 | b3);
                e02 = b2 ^ (b3 & b4);
                e03 = b3 ^ (b4 | b0);
                e04 = b4 ^ (b0 & b1);
                // Row 0 starts the new parities by assignment and the other four rows XOR into
                // them, so this row has to come first. The round constant is already included
                // through e00.
                c0 = e00;
                c1 = e01;
                c2 = e02;
                c3 = e03;
                c4 = e04;
            }
            {
                // Row 1 gathers lanes 3, 9, 10, 16 and 22. Only e08 leaves this row complemented.
                const std::uint64_t b0 = std::rotl(a03 ^ d3, 28);
                const std::uint64_t b1 = std::rotl(a09 ^ d4, 20);
                const std::uint64_t b2 = std::rotl(a10 ^ d0, 3);
                const std::uint64_t b3 = std::rotl(a16 ^ d1, 45);
                const std::uint64_t b4 = std::rotl(a22 ^ d2, 61);
                const std::uint64_t nb4 = ~b4;
                e05 = b0 ^ (b1 | b2);
                e06 = b1 ^ (b2 & b3);
                e07 = b2 ^ (b3 | nb4);
                e08 = b3 ^ (b4 | b0);
                e09 = b4 ^ (b0 & b1);
                c0 ^= e05;
                c1 ^= e06;
                c2 ^= e07;
                c3 ^= e08;
                c4 ^= e09;
            }
            {
                const std::uint64_t b0 = std::rotl(a01 ^ d1, 1);
                const std::uint64_t b1 = std::rotl(a07 ^ d2, 6);
                const std::uint64_t b2 = std::rotl(a13 ^ d3, 25);
                const std::uint64_t b3 = std::rotl(a19 ^ d4, 8);
                const std::uint64_t b4 = std::rotl(a20 ^ d0, 18);
                const std::uint64_t nb3 = ~b3;
                e10 = b0 ^ (b1 | b2);
                e11 = b1 ^ (b2 & b3);
                e12 = b2 ^ (nb3 & b4);
                // The outer NOT brings lane 13 back to plain form, as lane 12 is the only one this
                // row keeps complemented.
                e13 = ~(b3 ^ (b4 | b0));
                e14 = b4 ^ (b0 & b1);
                c0 ^= e10;
                c1 ^= e11;
                c2 ^= e12;
                c3 ^= e13;
                c4 ^= e14;
            }
            {
                const std::uint64_t b0 = std::rotl(a04 ^ d4, 27);
                const std::uint64_t b1 = std::rotl(a05 ^ d0, 36);
                const std::uint64_t b2 = std::rotl(a11 ^ d1, 10);
                const std::uint64_t b3 = std::rotl(a17 ^ d2, 15);
                const std::uint64_t b4 = std::rotl(a23 ^ d3, 56);
                const std::uint64_t nb3 = ~b3;
                e15 = b0 ^ (b1 & b2);
                e16 = b1 ^ (b2 | b3);
                e17 = b2 ^ (nb3 | b4);
                // As with e13, the NOT makes lane 18 plain; lane 17 is the complemented one here.
                e18 = ~(b3 ^ (b4 & b0));
                e19 = b4 ^ (b0 | b1);
                c0 ^= e15;
                c1 ^= e16;
                c2 ^= e17;
                c3 ^= e18;
                c4 ^= e19;
            }
            {
                const std::uint64_t b0 = std::rotl(a02 ^ d2, 62);
                const std::uint64_t b1 = std::rotl(a08 ^ d3, 55);
                const std::uint64_t b2 = std::rotl(a14 ^ d4, 39);
                const std::uint64_t b3 = std::rotl(a15 ^ d0, 41);
                const std::uint64_t b4 = std::rotl(a21 ^ d1, 2);
                const std::uint64_t nb1 = ~b1;
                e20 = b0 ^ (nb1 & b2);
                // Lane 21 is turned plain, while lane 20 stays complemented. That restores the
                // pattern the next round expects.
                e21 = ~(b1 ^ (b2 | b3));
                e22 = b2 ^ (b3 & b4);
                e23 = b3 ^ (b4 | b0);
                e24 = b4 ^ (b0 & b1);
                c0 ^= e20;
                c1 ^= e21;
                c2 ^= e22;
                c3 ^= e23;
                c4 ^= e24;
            }
        }
        {
            // c0 to c4 now hold the column parities of the e lanes, so the odd round starts theta
            // without summing them again.
            const std::uint64_t d0 = c4 ^ std::rotl(c1, 1);
            const std::uint64_t d1 = c0 ^ std::rotl(c2, 1);
            const std::uint64_t d2 = c1 ^ std::rotl(c3, 1);
            const std::uint64_t d3 = c2 ^ std::rotl(c4, 1);
            const std::uint64_t d4 = c3 ^ std::rotl(c0, 1);
            {
                const std::uint64_t b0 = e00 ^ d0;
                const std::uint64_t b1 = std::rotl(e06 ^ d1, 44);
                const std::uint64_t b2 = std::rotl(e12 ^ d2, 43);
                const std::uint64_t b3 = std::rotl(e18 ^ d3, 21);
                const std::uint64_t b4 = std::rotl(e24 ^ d4, 14);
                const std::uint64_t nb2 = ~b2;
                // The highest value of round is 22, so round + 1 stays within the 24 constants.
                // Overwriting the a lanes is fine here, since this half reads only e lanes.
                a00 = b0 ^ (b1 | b2) ^ kRoundConstants[round + 1];
                a01 = b1 ^ (nb2 | b3);
                a02 = b2 ^ (b3 & b4);
                a03 = b3 ^ (b4 | b0);
                a04 = b4 ^ (b0 & b1);
                c0 = a00;
                c1 = a01;
                c2 = a02;
                c3 = a03;
                c4 = a04;
            }
            {
                const std::uint64_t b0 = std::rotl(e03 ^ d3, 28);
                const std::uint64_t b1 = std::rotl(e09 ^ d4, 20);
                const std::uint64_t b2 = std::rotl(e10 ^ d0, 3);
                const std::uint64_t b3 = std::rotl(e16 ^ d1, 45);
                const std::uint64_t b4 = std::rotl(e22 ^ d2, 61);
                const std::uint64_t nb4 = ~b4;
                a05 = b0 ^ (b1 | b2);
                a06 = b1 ^ (b2 & b3);
                a07 = b2 ^ (b3 | nb4);
                a08 = b3 ^ (b4 | b0);
                a09 = b4 ^ (b0 & b1);
                c0 ^= a05;
                c1 ^= a06;
                c2 ^= a07;
                c3 ^= a08;
                c4 ^= a09;
            }
            {
                const std::uint64_t b0 = std::rotl(e01 ^ d1, 1);
                const std::uint64_t b1 = std::rotl(e07 ^ d2, 6);
                const std::uint64_t b2 = std::rotl(e13 ^ d3, 25);
                const std::uint64_t b3 = std::rotl(e19 ^ d4, 8);
                const std::uint64_t b4 = std::rotl(e20 ^ d0, 18);
                const std::uint64_t nb3 = ~b3;
                a10 = b0 ^ (b1 | b2);
                a11 = b1 ^ (b2 & b3);
                a12 = b2 ^ (nb3 & b4);
                a13 = ~(b3 ^ (b4 | b0));
                a14 = b4 ^ (b0 & b1);
                c0 ^= a10;
                c1 ^= a11;
                c2 ^= a12;
                c3 ^= a13;
                c4 ^= a14;
            }
            {
                const std::uint64_t b0 = std::rotl(e04 ^ d4, 27);
                const std::uint64_t b1 = std::rotl(e05 ^ d0, 36);
                const std::uint64_t b2 = std::rotl(e11 ^ d1, 10);
                const std::uint64_t b3 = std::rotl(e17 ^ d2, 15);
                const std::uint64_t b4 = std::rotl(e23 ^ d3, 56);
                const std::uint64_t nb3 = ~b3;
                a15 = b0 ^ (b1 & b2);
                a16 = b1 ^ (b2 | b3);
                a17 = b2 ^ (nb3 | b4);
                a18 = ~(b3 ^ (b4 & b0));
                a19 = b4 ^ (b0 | b1);
                c0 ^= a15;
                c1 ^= a16;
                c2 ^= a17;
                c3 ^= a18;
                c4 ^= a19;
            }
            {
                const std::uint64_t b0 = std::rotl(e02 ^ d2, 62);
                const std::uint64_t b1 = std::rotl(e08 ^ d3, 55);
                const std::uint64_t b2 = std::rotl(e14 ^ d4, 39);
                const std::uint64_t b3 = std::rotl(e15 ^ d0, 41);
                const std::uint64_t b4 = std::rotl(e21 ^ d1, 2);
                const std::uint64_t nb1 = ~b1;
                a20 = b0 ^ (nb1 & b2);
                a21 = ~(b1 ^ (b2 | b3));
                a22 = b2 ^ (b3 & b4);
                a23 = b3 ^ (b4 | b0);
                a24 = b4 ^ (b0 & b1);
                c0 ^= a20;
                c1 ^= a21;
                c2 ^= a22;
                c3 ^= a23;
                c4 ^= a24;
            }
        }
    }
    // Undoes the complement on the same six lanes as at the start. A change to that set must be
    // made in both places, or the absorbed and squeezed bytes come out wrong.
    s[0] = a00;
    s[1] = ~a01;
    s[2] = ~a02;
    s[3] = a03;
    s[4] = a04;
    s[5] = a05;
    s[6] = a06;
    s[7] = a07;
    s[8] = ~a08;
    s[9] = a09;
    s[10] = a10;
    s[11] = a11;
    s[12] = ~a12;
    s[13] = a13;
    s[14] = a14;
    s[15] = a15;
    s[16] = a16;
    s[17] = ~a17;
    s[18] = a18;
    s[19] = a19;
    s[20] = ~a20;
    s[21] = a21;
    s[22] = a22;
    s[23] = a23;
    s[24] = a24;
}

// The rate is the number of state bytes used between permutations. It must be at least 1 and at
// most 200, the size of the state; nothing here checks it.
Keccak::Keccak(std::size_t rate, std::uint8_t domain)
    : m_rate(rate)
    , m_domain(domain)
{ }

Keccak::~Keccak()
{
    // Unlike a plain memset before destruction, sodium_memzero is not optimised away.
    sodium_memzero(m_state.data(), sizeof m_state);
}

// Readies the object for a new message with the same rate and domain byte. Without clearing
// m_squeezing, the next absorb would throw.
void Keccak::reset()
{
    sodium_memzero(m_state.data(), sizeof m_state);
    m_pos = 0;
    m_squeezing = false;
}

void Keccak::absorb(ByteView data)
{
    // Once the padding is in, further input would no longer belong to the message, so it is
    // refused until reset.
    if (m_squeezing)
        throw Error(ErrorCode::InvalidArgument, "Keccak: absorb after squeeze");
    const std::uint8_t *in = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        // m_pos is below m_rate here, so n is at least 1 and the loop ends. At rate 136, 300 bytes
        // into a fresh state go in as 136, 136 and 28, with two permutations and m_pos left at 28.
        const std::size_t n = std::min(m_rate - m_pos, left);
        xor_bytes(m_state, m_pos, in, n);
        m_pos += n;
        in += n;
        left -= n;
        // A full block is permuted at once, so finish always has a free byte for the domain. An
        // input of exactly one block is thus followed by a block of padding alone.
        if (m_pos == m_rate) {
            keccak_f1600(m_state);
            m_pos = 0;
        }
    }
}

void Keccak::finish()
{
    const std::uint8_t pad_end = 0x80;
    xor_bytes(m_state, m_pos, &m_domain, 1);
    // If only one byte of the block is free, both marks land on it and combine by XOR: 0x06 and
    // 0x80 give 0x86.
    xor_bytes(m_state, m_rate - 1, &pad_end, 1);
    keccak_f1600(m_state);
    m_pos = 0;
    m_squeezing = true;
}

void Keccak::squeeze(std::span<std::uint8_t> out)
{
    // The first call closes the input, even when out is empty.
    if (!m_squeezing)
        finish();
    std::uint8_t *p = out.data();
    std::size_t left = out.size();
    while (left > 0) {
        // Permutes only when more output is wanted, not as soon as a block is used up. m_pos
        // carries over between calls, so reading 10 and then 22 bytes gives the same stream as
        // reading 32 at once.
        if (m_pos == m_rate) {
            keccak_f1600(m_state);
            m_pos = 0;
        }
        const std::size_t n = std::min(m_rate - m_pos, left);
        extract_bytes(m_state, m_pos, p, n);
        m_pos += n;
        p += n;
        left -= n;
    }
}

std::array<std::uint8_t, 32> sha3_256(ByteView data)
{
    // The rate is 200 - 2 * 32 = 136 bytes, and the 32-byte digest fits in the first output block.
    Keccak k(136, 0x06);
    k.absorb(data);
    std::array<std::uint8_t, 32> out;
    k.squeeze(out);
    return out;
}

std::array<std::uint8_t, 64> sha3_512(ByteView data)
{
    // The rate is 200 - 2 * 64 = 72 bytes, so the 64-byte digest also needs no further
    // permutation.
    Keccak k(72, 0x06);
    k.absorb(data);
    std::array<std::uint8_t, 64> out;
    k.squeeze(out);
    return out;
}

// The size of out sets the output length. The length is not mixed into the state, so a shorter
// output is a prefix of a longer one for the same data.
void shake256(ByteView data, std::span<std::uint8_t> out)
{
    Shake256 k;
    k.absorb(data);
    k.squeeze(out);
}

} // namespace sigproto::detail
