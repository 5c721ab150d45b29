// KEM keys of pre-keys (PQXDH): Kyber1024 round 3, serialized with a leading key type byte.
// The lattice arithmetic lives in src/kem; this header only knows the byte forms and the checks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sigproto/bytes.h>
#include <sigproto/rng.h>
#include <utility>

namespace sigproto {

// The byte that leads every serialized KEM public key, secret key and ciphertext.
enum class KemKeyType : std::uint8_t {
    Kyber1024 = 0x08,
};

// Serialized sizes for Kyber1024, type byte included.
inline constexpr std::size_t kKyber1024PublicKeySize = 1 + 1568;
inline constexpr std::size_t kKyber1024SecretKeySize = 1 + 3168;
inline constexpr std::size_t kKyber1024CiphertextSize = 1 + 1568;
inline constexpr std::size_t kKemSharedSecretSize = 32;

struct KemEncapsulation
{
    SecretBytes shared_secret; // 32 bytes
    Bytes ciphertext; // serialized: type byte ‖ raw ciphertext
};

class KemPublicKey
{
public:
    // Throws BadKEMKeyType (empty input or unknown type byte) or BadKEMKeyLength (not the exact
    // length for the type).
    static KemPublicKey deserialize(ByteView serialized);

    KemKeyType key_type() const { return m_type; }
    Bytes serialize() const;
    // Fresh shared secret and the ciphertext that carries it to the secret key's holder.
    KemEncapsulation encapsulate(Rng &rng) const;

    // Constant time over the key bytes.
    bool operator==(const KemPublicKey &other) const;

private:
    KemPublicKey(KemKeyType type, Bytes key)
        : m_type(type)
        , m_key(std::move(key))
    { }
    friend class KemKeyPair;

    KemKeyType m_type;
    Bytes m_key; // without the type byte
};

class KemSecretKey
{
public:
    // Same checks as KemPublicKey::deserialize.
    static KemSecretKey deserialize(ByteView serialized);

    KemSecretKey(const KemSecretKey &other)
        : m_type(other.m_type)
        , m_key(other.m_key.copy())
    { }
    KemSecretKey &operator=(const KemSecretKey &other);
    KemSecretKey(KemSecretKey &&) noexcept = default;
    KemSecretKey &operator=(KemSecretKey &&) noexcept = default;

    KemKeyType key_type() const { return m_type; }
    SecretBytes serialize() const;
    // Takes a serialized ciphertext. Throws BadKEMKeyType (empty or unknown type byte),
    // BadKEMKeyLength (wrong ciphertext length for its type) or WrongKEMKeyType (ciphertext of
    // another KEM than this key). A tampered ciphertext of the right form gives an unrelated
    // secret, never an error (implicit rejection).
    SecretBytes decapsulate(ByteView ciphertext) const;

private:
    KemSecretKey(KemKeyType type, SecretBytes key)
        : m_type(type)
        , m_key(std::move(key))
    { }
    friend class KemKeyPair;

    KemKeyType m_type;
    SecretBytes m_key; // without the type byte
};

class KemKeyPair
{
public:
    static KemKeyPair generate(Rng &rng, KemKeyType type = KemKeyType::Kyber1024);
    // Both parsed as above; WrongKEMKeyType when their types differ.
    static KemKeyPair from_public_and_secret(ByteView public_key, ByteView secret_key);

    KemKeyPair(KemPublicKey public_key, KemSecretKey secret_key);

    const KemPublicKey &public_key() const { return m_public; }
    const KemSecretKey &secret_key() const { return m_secret; }

private:
    KemPublicKey m_public;
    KemSecretKey m_secret;
};

} // namespace sigproto
