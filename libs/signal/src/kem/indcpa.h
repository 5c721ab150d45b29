// The IND-CPA public-key encryption under both KEM variants (Kyber-PKE / K-PKE).
#pragma once

#include "kem/params.h"

#include <sigproto/bytes.h>
#include <span>

namespace sigproto::detail::kem {

// pk = Encode12(t̂) ‖ ρ and sk = Encode12(ŝ) from the 32-byte seed d.
void cpa_keypair(
    const Params &params, ByteView d, std::span<std::uint8_t> pk, std::span<std::uint8_t> sk);
// Deterministic encryption of the 32-byte message m with the 32-byte coins.
void cpa_encrypt(
    const Params &params, ByteView pk, ByteView m, ByteView coins, std::span<std::uint8_t> ct);
void cpa_decrypt(const Params &params, ByteView sk, ByteView ct, std::span<std::uint8_t> m);

} // namespace sigproto::detail::kem
