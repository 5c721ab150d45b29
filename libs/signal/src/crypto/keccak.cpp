// Keccak-f[1600] and its sponge, written from FIPS 202. Lanes are little-endian 64-bit words.
#include "crypto/keccak.h"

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

// Rotation offsets of rho, indexed by x + 5y.
constexpr unsigned kRho[25] = {
    0, 1, 62, 28, 27, 36, 44, 6, 55, 20, 3, 10, 43, 25, 39, 41, 45, 15, 21, 8, 18, 2, 61, 56, 14,
};
// clang-format on

constexpr std::uint64_t rotl(std::uint64_t v, unsigned n)
{
    return n == 0 ? v : (v << n) | (v >> (64 - n));
}

void xor_byte(std::array<std::uint64_t, 25> &state, std::size_t pos, std::uint8_t byte)
{
    state[pos / 8] ^= std::uint64_t {byte} << (8 * (pos % 8));
}

std::uint8_t get_byte(const std::array<std::uint64_t, 25> &state, std::size_t pos)
{
    return static_cast<std::uint8_t>(state[pos / 8] >> (8 * (pos % 8)));
}

} // namespace

void keccak_f1600(std::array<std::uint64_t, 25> &a)
{
    for (std::uint64_t rc : kRoundConstants) {
        // theta
        std::uint64_t c[5], d[5];
        for (int x = 0; x < 5; ++x)
            c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
        for (int x = 0; x < 5; ++x)
            d[x] = c[(x + 4) % 5] ^ rotl(c[(x + 1) % 5], 1);
        for (int i = 0; i < 25; ++i)
            a[i] ^= d[i % 5];
        // rho and pi: B[y, 2x + 3y] = rot(A[x, y])
        std::uint64_t b[25];
        for (int x = 0; x < 5; ++x)
            for (int y = 0; y < 5; ++y)
                b[y + 5 * ((2 * x + 3 * y) % 5)] = rotl(a[x + 5 * y], kRho[x + 5 * y]);
        // chi
        for (int y = 0; y < 5; ++y)
            for (int x = 0; x < 5; ++x)
                a[x + 5 * y] = b[x + 5 * y] ^ (~b[(x + 1) % 5 + 5 * y] & b[(x + 2) % 5 + 5 * y]);
        // iota
        a[0] ^= rc;
    }
}

Keccak::Keccak(std::size_t rate, std::uint8_t domain)
    : m_rate(rate)
    , m_domain(domain)
{ }

Keccak::~Keccak()
{
    sodium_memzero(m_state.data(), sizeof m_state);
}

void Keccak::reset()
{
    sodium_memzero(m_state.data(), sizeof m_state);
    m_pos = 0;
    m_squeezing = false;
}

void Keccak::absorb(ByteView data)
{
    if (m_squeezing)
        throw Error(ErrorCode::InvalidArgument, "Keccak: absorb after squeeze");
    for (std::uint8_t byte : data) {
        xor_byte(m_state, m_pos++, byte);
        if (m_pos == m_rate) {
            keccak_f1600(m_state);
            m_pos = 0;
        }
    }
}

void Keccak::finish()
{
    xor_byte(m_state, m_pos, m_domain);
    xor_byte(m_state, m_rate - 1, 0x80);
    keccak_f1600(m_state);
    m_pos = 0;
    m_squeezing = true;
}

void Keccak::squeeze(std::span<std::uint8_t> out)
{
    if (!m_squeezing)
        finish();
    for (std::uint8_t &byte : out) {
        if (m_pos == m_rate) {
            keccak_f1600(m_state);
            m_pos = 0;
        }
        byte = get_byte(m_state, m_pos++);
    }
}

std::array<std::uint8_t, 32> sha3_256(ByteView data)
{
    Keccak k(136, 0x06);
    k.absorb(data);
    std::array<std::uint8_t, 32> out;
    k.squeeze(out);
    return out;
}

std::array<std::uint8_t, 64> sha3_512(ByteView data)
{
    Keccak k(72, 0x06);
    k.absorb(data);
    std::array<std::uint8_t, 64> out;
    k.squeeze(out);
    return out;
}

void shake256(ByteView data, std::span<std::uint8_t> out)
{
    Shake256 k;
    k.absorb(data);
    k.squeeze(out);
}

} // namespace sigproto::detail
