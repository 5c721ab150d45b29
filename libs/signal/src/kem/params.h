// Parameter sets of the module-lattice KEMs: one core serves Kyber round 3 and ML-KEM (FIPS 203);
// they differ in k, the noise and compression widths, and three hashing steps (Variant).
#pragma once

#include <cstddef>

namespace sigproto::detail::kem {

inline constexpr int kN = 256;
inline constexpr int kQ = 3329;
inline constexpr std::size_t kSymBytes = 32;
inline constexpr unsigned kMaxK = 4;

enum class Variant {
    Round3, // CRYSTALS-Kyber v3.02: G(d), m = H(random), K = KDF(K̄ ‖ H(c))
    Fips203, // ML-KEM: G(d ‖ k), m = random, K used directly, rejection K = J(z ‖ c)
};

struct Params
{
    unsigned k;
    unsigned eta1;
    unsigned eta2;
    unsigned du;
    unsigned dv;
    Variant variant;

    constexpr std::size_t poly_vec_bytes() const { return 384 * k; }
    constexpr std::size_t public_key_bytes() const { return poly_vec_bytes() + kSymBytes; }
    constexpr std::size_t cpa_secret_key_bytes() const { return poly_vec_bytes(); }
    // CPA secret ‖ public key ‖ H(pk) ‖ z
    constexpr std::size_t secret_key_bytes() const
    {
        return cpa_secret_key_bytes() + public_key_bytes() + 2 * kSymBytes;
    }
    constexpr std::size_t u_bytes() const { return 32 * du * k; }
    constexpr std::size_t v_bytes() const { return 32 * dv; }
    constexpr std::size_t ciphertext_bytes() const { return u_bytes() + v_bytes(); }
};

// Largest ciphertext of any parameter set (k = 4, du = 11, dv = 5).
inline constexpr std::size_t kMaxCiphertextBytes = 32 * (11 * kMaxK + 5);

inline constexpr Params kKyber1024Round3 {4, 2, 2, 11, 5, Variant::Round3};
inline constexpr Params kMlKem768 {3, 2, 2, 10, 4, Variant::Fips203};
static_assert(kKyber1024Round3.ciphertext_bytes() <= kMaxCiphertextBytes);
static_assert(kMlKem768.ciphertext_bytes() <= kMaxCiphertextBytes);

} // namespace sigproto::detail::kem
