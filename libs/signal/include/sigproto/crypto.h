// Symmetric primitives the protocol is built from: HMAC-SHA256, HKDF-SHA256 (RFC 5869),
// SHA-512 and AES-256-CBC with PKCS#7 padding. No key management here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <sigproto/bytes.h>
#include <string_view>

namespace sigproto {

using Digest32 = std::array<std::uint8_t, 32>;
using Digest64 = std::array<std::uint8_t, 64>;

// HMAC-SHA256 over the concatenation of parts.
Digest32 hmac_sha256(ByteView key, std::initializer_list<ByteView> parts);

// RFC 5869 with SHA-256. A missing or empty salt means 32 zero bytes. At most 8160 bytes of output;
// more throws InvalidArgument.
SecretBytes hkdf_sha256(
    ByteView ikm, std::optional<ByteView> salt, ByteView info, std::size_t length);

Digest64 sha512(std::initializer_list<ByteView> parts);

// key 32 bytes, iv 16 bytes; both throw InvalidArgument otherwise.
Bytes aes256_cbc_encrypt(ByteView key, ByteView iv, ByteView plaintext);
// Throws InvalidMessage when the input is empty, not a multiple of 16 or badly padded.
SecretBytes aes256_cbc_decrypt(ByteView key, ByteView iv, ByteView ciphertext);

// Constant-time equality of two byte strings (lengths are not secret).
bool constant_time_equal(ByteView a, ByteView b);

inline ByteView as_bytes(std::string_view text)
{
    return {reinterpret_cast<const std::uint8_t *>(text.data()), text.size()};
}

} // namespace sigproto
