// AES-256-GCM-SIV (RFC 8452): nonce-misuse-resistant AEAD with a 12-byte nonce and a 16-byte tag.
// Byte-compatible with libsignal's Aes256GcmSiv: output = ciphertext ‖ tag.
#pragma once

#include <cstdint>
#include <sigproto/bytes.h>

namespace sigproto {

class Aes256GcmSiv
{
public:
    static constexpr std::size_t kKeySize = 32;
    static constexpr std::size_t kNonceSize = 12;
    static constexpr std::size_t kTagSize = 16;

    // Throws InvalidArgument unless the key is 32 bytes.
    explicit Aes256GcmSiv(ByteView key);
    ~Aes256GcmSiv();

    // Throws InvalidNonceSize unless the nonce is 12 bytes.
    Bytes encrypt(ByteView plaintext, ByteView nonce, ByteView aad) const;
    // Throws InvalidNonceSize, or InvalidTag for an input shorter than a tag or one that does not
    // authenticate (nothing of the plaintext is released then).
    SecretBytes decrypt(ByteView ciphertext, ByteView nonce, ByteView aad) const;

private:
    SecretBytes m_key;
    // Names this instance's key to each thread's kept AES contexts.
    std::uint64_t m_id;
};

} // namespace sigproto
