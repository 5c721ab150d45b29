// Polynomials of Z_q[X]/(X^256 + 1): reduction, NTT, sampling, compression and bit packing.
// Coefficients are kept canonical in [0, q) between operations. Nothing here branches on or
// indexes by secret values.
#pragma once

#include "kem/params.h"

#include <array>
#include <cstdint>
#include <sigproto/bytes.h>
#include <span>

namespace sigproto::detail::kem {

// Signed so that the NTT can run on lazily reduced values; canonical again when it returns.
struct Poly
{
    std::array<std::int16_t, kN> c {};
};

struct PolyVec
{
    std::array<Poly, kMaxK> p {};
};

// Zeroes secret polynomials when a scope ends.
template <typename T> class Wiped
{
public:
    Wiped() = default;
    Wiped(const Wiped &) = delete;
    Wiped &operator=(const Wiped &) = delete;
    ~Wiped();
    T value {};
    T *operator->() { return &value; }
    T &operator*() { return value; }
};

void wipe_memory(void *data, std::size_t size);

template <typename T> Wiped<T>::~Wiped()
{
    wipe_memory(&value, sizeof value);
}

void poly_add(Poly &r, const Poly &a, const Poly &b);
void poly_sub(Poly &r, const Poly &a, const Poly &b);

// In place; the NTT output is in the bit-reversed order of FIPS 203 (equal to Kyber round 3).
void ntt(Poly &p);
void inv_ntt(Poly &p);
// r = Σ a[i] ∘ b[i] over the first k polynomials, in the NTT domain (pairwise degree-one products
// modulo X^2 − ζ^(2·brv(i)+1)). Sums stay in 32 bits and are reduced once per coefficient.
void ntt_dot(Poly &r, const PolyVec &a, const PolyVec &b, unsigned k);

// Â[i][j] from SHAKE128(ρ ‖ j ‖ i) by rejection sampling (public data).
void sample_ntt(Poly &r, ByteView rho, std::uint8_t j, std::uint8_t i);
// CBD_eta of SHAKE256(seed ‖ nonce, 64·eta), for eta 2 or 3.
void sample_cbd(Poly &r, ByteView seed, std::uint8_t nonce, unsigned eta);

std::uint16_t compress(std::uint16_t x, unsigned d);
std::uint16_t decompress(std::uint16_t y, unsigned d);

// Little-endian packing of 256 d-bit values (d = 1..12) into 32·d bytes.
void pack(std::span<std::uint8_t> out, const Poly &p, unsigned d);
void unpack(Poly &p, ByteView in, unsigned d);
// The ciphertext forms: compress then pack, unpack then decompress.
void compress_pack(std::span<std::uint8_t> out, const Poly &p, unsigned d);
void unpack_decompress(Poly &p, ByteView in, unsigned d);

// Encode12/Decode12 of the key formats; decoding reduces values ≥ q modulo q.
void poly_to_bytes(std::span<std::uint8_t> out, const Poly &p);
void poly_from_bytes(Poly &p, ByteView in);

} // namespace sigproto::detail::kem
