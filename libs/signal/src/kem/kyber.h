// The IND-CCA KEM (Fujisaki–Okamoto transform) over the CPA layer, for either variant.
// Randomness comes in as bytes so that known-answer tests can drive it.
#pragma once

#include "kem/params.h"

#include <sigproto/bytes.h>
#include <span>

namespace sigproto::detail::kem {

// sk = cpa_sk ‖ pk ‖ H(pk) ‖ z.
void kem_keypair(const Params &params, ByteView d, ByteView z, std::span<std::uint8_t> pk,
    std::span<std::uint8_t> sk);
// `entropy` is the 32 random bytes of encapsulation (hashed first under round 3).
void kem_encapsulate(const Params &params, ByteView pk, ByteView entropy,
    std::span<std::uint8_t> ct, std::span<std::uint8_t> shared_secret);
// Implicit rejection: a ciphertext that does not re-encrypt gives a secret derived from z.
void kem_decapsulate(
    const Params &params, ByteView sk, ByteView ct, std::span<std::uint8_t> shared_secret);

} // namespace sigproto::detail::kem
