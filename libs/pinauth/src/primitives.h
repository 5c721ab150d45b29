// The primitives of the ristretto255-SHA512 configuration, on libsodium: SHA-512, HMAC, HKDF,
// expand_message_xmd, the prime-order group and the OPRF of RFC 9497 (mode 0).
#pragma once

#include <array>
#include <initializer_list>
#include <pinauth/bytes.h>
#include <string_view>

namespace pinauth::detail {

inline constexpr std::size_t kHashSize = 64; // Nh = Nx = Nm
inline constexpr std::size_t kElementSize = 32; // Noe = Npk
inline constexpr std::size_t kScalarSize = 32; // Nsk = Nok
inline constexpr std::size_t kNonceSize = 32; // Nn = Nseed

using Digest = std::array<std::uint8_t, kHashSize>;

ByteView as_bytes(std::string_view text);

// Hash(concat(parts...)).
void sha512(std::initializer_list<ByteView> parts, std::span<std::uint8_t, kHashSize> out);
void hmac_sha512(
    ByteView key, std::initializer_list<ByteView> parts, std::span<std::uint8_t, kHashSize> out);
void hkdf_extract(ByteView salt, ByteView ikm, std::span<std::uint8_t, kHashSize> prk);
void hkdf_expand(ByteView prk, std::initializer_list<ByteView> info, std::span<std::uint8_t> out);

// RFC 9380 expand_message_xmd with SHA-512.
void expand_message_xmd(
    std::initializer_list<ByteView> msg, ByteView dst, std::span<std::uint8_t> out);

// Group operations; all throw Error(InvalidPoint) for a non-canonical encoding or an identity
// input or result, and never return a point they did not validate.
void check_element(ByteView element);
void scalar_mult(ByteView scalar, ByteView element, std::span<std::uint8_t, kElementSize> out);
void scalar_mult_base(ByteView scalar, std::span<std::uint8_t, kElementSize> out);

// A uniformly random non-zero scalar, drawn by rejection so that fixed test inputs replay.
void random_scalar(Rng &rng, std::span<std::uint8_t, kScalarSize> out);

// RFC 9497 for ristretto255-SHA512, mode 0x00.
void oprf_blind(ByteView input, ByteView blind, std::span<std::uint8_t, kElementSize> blinded);
void oprf_finalize(
    ByteView input, ByteView blind, ByteView evaluated, std::span<std::uint8_t, kHashSize> output);
// DeriveKeyPair(seed, info): the private scalar and its public element.
void derive_key_pair(ByteView seed, std::string_view info, std::span<std::uint8_t, kScalarSize> sk,
    std::span<std::uint8_t, kElementSize> pk);

} // namespace pinauth::detail
