// Serialized KEM keys and ciphertexts: type byte checks and exact lengths, then the lattice core.
#include "kem/kyber.h"

#include <sigproto/errors.h>
#include <sigproto/kem.h>
#include <sodium.h>
#include <string>

namespace sigproto {
namespace {

using detail::kem::kKyber1024Round3;

enum class Part { Public, Secret, Ciphertext };

// These sizes include the leading type byte, since they are compared with the whole serialized
// input. The final 0 can match no input that got past the empty check in parse_header.
std::size_t expected_size(KemKeyType, Part part)
{
    switch (part) {
    case Part::Public:
        return kKyber1024PublicKeySize;
    case Part::Secret:
        return kKyber1024SecretKeySize;
    case Part::Ciphertext:
        return kKyber1024CiphertextSize;
    }
    return 0;
}

// Type byte first, then the exact length for that type.
KemKeyType parse_header(ByteView serialized, Part part)
{
    // This has to come first, because the next test reads byte 0.
    if (serialized.empty())
        throw Error(ErrorCode::NoKeyTypeIdentifier);
    if (serialized[0] != static_cast<std::uint8_t>(KemKeyType::Kyber1024))
        throw Error(ErrorCode::BadKEMKeyType,
            "bad KEM key type <0x" + std::string(1, "0123456789abcdef"[serialized[0] >> 4])
                + std::string(1, "0123456789abcdef"[serialized[0] & 15]) + ">");
    const auto type = static_cast<KemKeyType>(serialized[0]);
    // The error text is just the length received. The code tells a wrong ciphertext length from a
    // wrong key length.
    if (serialized.size() != expected_size(type, part))
        throw Error(part == Part::Ciphertext ? ErrorCode::BadKEMCiphertextLength
                                             : ErrorCode::BadKEMKeyLength,
            std::to_string(serialized.size()));
    return type;
}

} // namespace

KemPublicKey KemPublicKey::deserialize(ByteView serialized)
{
    const KemKeyType type = parse_header(serialized, Part::Public);
    // The type byte is kept in m_type and dropped from the stored key, so the lattice core sees
    // raw key bytes; serialize() puts it back in front.
    return KemPublicKey(type, Bytes(serialized.begin() + 1, serialized.end()));
}

Bytes KemPublicKey::serialize() const
{
    Bytes out;
    out.reserve(1 + m_key.size());
    out.push_back(static_cast<std::uint8_t>(m_type));
    out.insert(out.end(), m_key.begin(), m_key.end());
    return out;
}

KemEncapsulation KemPublicKey::encapsulate(Rng &rng) const
{
    SecretBytes entropy(32);
    rng.fill(entropy.span());
    // The ciphertext buffer is sized with its type byte. Byte 0 is set here and the core writes
    // from index 1, which is the layout decapsulate() parses.
    KemEncapsulation result {SecretBytes(kKemSharedSecretSize), Bytes(kKyber1024CiphertextSize)};
    result.ciphertext[0] = static_cast<std::uint8_t>(m_type);
    detail::kem::kem_encapsulate(kKyber1024Round3, m_key, entropy.view(),
        std::span(result.ciphertext).subspan(1), result.shared_secret.span());
    return result;
}

bool KemPublicKey::operator==(const KemPublicKey &other) const
{
    // The sizes must match before sodium_memcmp runs, as it reads the same number of bytes from
    // both keys.
    return m_type == other.m_type && m_key.size() == other.m_key.size()
        && sodium_memcmp(m_key.data(), other.m_key.data(), m_key.size()) == 0;
}

KemSecretKey KemSecretKey::deserialize(ByteView serialized)
{
    const KemKeyType type = parse_header(serialized, Part::Secret);
    return KemSecretKey(type, SecretBytes(serialized.subspan(1)));
}

KemSecretKey &KemSecretKey::operator=(const KemSecretKey &other)
{
    // Self-assignment is skipped, so the key is never replaced by a copy of itself. Duplicating
    // the secret takes an explicit copy() call.
    if (this != &other) {
        m_type = other.m_type;
        m_key = other.m_key.copy();
    }
    return *this;
}

SecretBytes KemSecretKey::serialize() const
{
    SecretBytes out(1 + m_key.size());
    out.data()[0] = static_cast<std::uint8_t>(m_type);
    std::copy(m_key.view().begin(), m_key.view().end(), out.data() + 1);
    return out;
}

SecretBytes KemSecretKey::decapsulate(ByteView ciphertext) const
{
    // The header is checked before any lattice work, so a malformed ciphertext throws and only the
    // bytes after the type byte reach the core.
    const KemKeyType type = parse_header(ciphertext, Part::Ciphertext);
    if (type != m_type)
        throw Error(ErrorCode::WrongKEMKeyType);
    SecretBytes shared(kKemSharedSecretSize);
    detail::kem::kem_decapsulate(
        kKyber1024Round3, m_key.view(), ciphertext.subspan(1), shared.span());
    return shared;
}

KemKeyPair KemKeyPair::generate(Rng &rng, KemKeyType type)
{
    SecretBytes seeds(64); // d ‖ z
    rng.fill(seeds.span());
    // The core knows nothing of the type byte, so both buffers are one byte shorter than the
    // serialized sizes. The 64 random bytes are split in half, d first and z second.
    Bytes pk(kKyber1024PublicKeySize - 1);
    SecretBytes sk(kKyber1024SecretKeySize - 1);
    detail::kem::kem_keypair(
        kKyber1024Round3, seeds.view().first(32), seeds.view().subspan(32), pk, sk.span());
    return KemKeyPair(KemPublicKey(type, std::move(pk)), KemSecretKey(type, std::move(sk)));
}

KemKeyPair KemKeyPair::from_public_and_secret(ByteView public_key, ByteView secret_key)
{
    // Each half is parsed with its own expected length, so swapping the two arguments fails with a
    // key length error.
    KemPublicKey pub = KemPublicKey::deserialize(public_key);
    KemSecretKey sec = KemSecretKey::deserialize(secret_key);
    if (pub.key_type() != sec.key_type())
        throw Error(ErrorCode::WrongKEMKeyType);
    return KemKeyPair(std::move(pub), std::move(sec));
}

KemKeyPair::KemKeyPair(KemPublicKey public_key, KemSecretKey secret_key)
    : m_public(std::move(public_key))
    , m_secret(std::move(secret_key))
{
    // The parameters have been moved from by now, so the check has to read the members. Throwing
    // here still destroys both, and no pair with mixed types can be constructed this way.
    if (m_public.key_type() != m_secret.key_type())
        throw Error(ErrorCode::WrongKEMKeyType);
}

} // namespace sigproto
