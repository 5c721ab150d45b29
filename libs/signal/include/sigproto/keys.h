// Curve25519 keys in libsignal's byte forms, X25519 agreement and XEdDSA signatures.
// Knows nothing of sessions or records: those hold keys, keys do not know them.
#pragma once

#include <array>
#include <cstdint>
#include <sigproto/bytes.h>
#include <sigproto/rng.h>

namespace sigproto {

inline constexpr std::uint8_t kDjbKeyType = 0x05;

class PublicKey
{
public:
    // Type byte 0x05 then 32 key bytes. Bytes after the 33rd are accepted and dropped, as libsignal
    // does. Throws BadKeyType (empty input or another type byte) or BadKeyLength (fewer key bytes).
    static PublicKey deserialize(ByteView serialized);
    // The bare 32-byte Montgomery u coordinate.
    static PublicKey from_djb(ByteView key);

    Bytes serialize() const;
    const std::array<std::uint8_t, 32> &djb() const { return m_key; }
    // XEdDSA verification; false for any signature that is not 64 bytes or does not verify.
    bool verify(ByteView message, ByteView signature) const;
    // u < 2^255 - 19.
    bool is_canonical() const;
    // On the curve (not its twist) and in the prime-order subgroup. With is_canonical, what a
    // responder demands of a base key: a key moved by a small-order point agrees on the same
    // secrets but has other bytes, which would slip past the check for a repeated PreKey message.
    bool is_torsion_free() const;

    bool operator==(const PublicKey &other) const = default;

private:
    explicit PublicKey(const std::array<std::uint8_t, 32> &key)
        : m_key(key)
    { }
    std::array<std::uint8_t, 32> m_key;
};

class PrivateKey
{
public:
    static PrivateKey generate(Rng &rng);
    // Exactly 32 bytes (BadKeyLength otherwise), clamped on the way in as libsignal does.
    static PrivateKey deserialize(ByteView serialized);

    PrivateKey(const PrivateKey &other)
        : m_key(other.m_key.copy())
    { }
    PrivateKey &operator=(const PrivateKey &other);
    PrivateKey(PrivateKey &&) noexcept = default;
    PrivateKey &operator=(PrivateKey &&) noexcept = default;

    SecretBytes serialize() const { return m_key.copy(); }
    PublicKey public_key() const;
    // X25519; an all-zero result (a small-order peer key) throws InvalidKeyAgreement.
    SecretBytes agree(const PublicKey &their) const;
    // XEdDSA as libsignal signs: 64 bytes, randomized.
    Bytes sign(ByteView message, Rng &rng) const;

private:
    explicit PrivateKey(SecretBytes key)
        : m_key(std::move(key))
    { }
    SecretBytes m_key;
};

struct KeyPair
{
    PublicKey public_key;
    PrivateKey private_key;

    static KeyPair generate(Rng &rng);
    static KeyPair from_private(PrivateKey key);
};

// An identity key is a public key with a role; the byte form is the same.
using IdentityKey = PublicKey;

class IdentityKeyPair
{
public:
    static IdentityKeyPair generate(Rng &rng);
    // The 69-byte protobuf `0A 21 <public> 12 20 <private>`. Unknown fields are dropped and the
    // public key is not checked against the private one, as libsignal reads it.
    static IdentityKeyPair deserialize(ByteView serialized);
    IdentityKeyPair(IdentityKey identity, PrivateKey private_key);

    SecretBytes serialize() const;
    const IdentityKey &identity_key() const { return m_identity; }
    const PublicKey &public_key() const { return m_identity; }
    const PrivateKey &private_key() const { return m_private; }
    Bytes sign(ByteView message, Rng &rng) const { return m_private.sign(message, rng); }

private:
    IdentityKey m_identity;
    PrivateKey m_private;
};

} // namespace sigproto
