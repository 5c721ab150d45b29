// ML-KEM-768 with the encapsulation split in two, as the post-quantum ratchet sends it: the
// encapsulation key travels as a 64-byte header (ρ ‖ H(ek)) and the 1152-byte vector t̂, and
// the ciphertext as u (depends on the header only) and v (needs t̂).
#pragma once

#include <cstddef>
#include <sigproto/bytes.h>

namespace sigproto::detail::kem::mlkem768 {

inline constexpr std::size_t kHeaderSize = 64;
inline constexpr std::size_t kEncapsulationKeySize = 1152;
inline constexpr std::size_t kDecapsulationKeySize = 2400;
inline constexpr std::size_t kCiphertext1Size = 960;
inline constexpr std::size_t kCiphertext2Size = 128;
// r̂ (3 × 256 int16) ‖ e2 (256 int16) ‖ m (32), little-endian.
inline constexpr std::size_t kEncapsStateSize = 2080;

struct Keys
{
    Bytes header;
    Bytes encapsulation_key;
    SecretBytes decapsulation_key; // FIPS 203 layout: dk_pke ‖ ek ‖ H(ek) ‖ z
};

struct FirstHalf
{
    Bytes ciphertext1;
    SecretBytes state;
    SecretBytes shared_secret;
};

// seed = d ‖ z (64 bytes).
Keys generate(ByteView seed);
// m: 32 random bytes. The header must be 64 bytes.
FirstHalf encapsulate1(ByteView header, ByteView m);
// Accepts states written with byte-swapped coefficients by older peers and repairs them.
Bytes encapsulate2(ByteView encapsulation_key, ByteView state);
SecretBytes decapsulate(ByteView decapsulation_key, ByteView ciphertext1, ByteView ciphertext2);
// The key hashes to the header's H(ek) together with its ρ, and every coefficient is below q.
bool key_matches_header(ByteView encapsulation_key, ByteView header);

} // namespace sigproto::detail::kem::mlkem768
