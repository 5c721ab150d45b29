// The double ratchet over a SessionStructure: chain and message keys, the DH ratchet step, and
// encrypting or decrypting one message with one state. Knows nothing of stores or records.
#pragma once

#include "protocol/session_structure.h"

#include <optional>
#include <sigproto/address.h>
#include <sigproto/kem.h>
#include <sigproto/keys.h>
#include <sigproto/messages.h>

namespace sigproto::detail {

struct ChainKey
{
    KeyBytes key;
    std::uint32_t index = 0;

    ChainKey next() const;
    SecretBytes message_key_seed() const;
};

struct MessageKeys
{
    SecretBytes cipher_key; // 32
    SecretBytes mac_key; // 32
    SecretBytes iv; // 16
    std::uint32_t counter = 0;

    // HKDF(seed, salt = post-quantum key when there is one, "WhisperMessageKeys", 80).
    static MessageKeys derive(
        ByteView seed, std::uint32_t counter, std::optional<ByteView> pq_salt);
};

// RootKey.create_chain: HKDF(DH(our, their), salt = root, "WhisperRatchet", 64).
std::pair<KeyBytes, ChainKey> create_chain(
    ByteView root_key, const PublicKey &their, const PrivateKey &our);

struct AliceParameters
{
    const IdentityKeyPair &our_identity;
    const KeyPair &our_base_key;
    const IdentityKey &their_identity;
    const PublicKey &their_signed_pre_key;
    std::optional<PublicKey> their_one_time_pre_key;
    const KemPublicKey &their_kyber_pre_key;
};

struct AliceSession
{
    SessionStructure state;
    Bytes kyber_ciphertext;
};

AliceSession initialize_alice_session(const AliceParameters &params, Rng &rng);

struct BobParameters
{
    const IdentityKeyPair &our_identity;
    const KeyPair &our_signed_pre_key;
    std::optional<KeyPair> our_one_time_pre_key;
    const KemKeyPair &our_kyber_pre_key;
    const IdentityKey &their_identity;
    const PublicKey &their_base_key;
    ByteView kyber_ciphertext;
};

SessionStructure initialize_bob_session(const BobParameters &params);

// The 36-byte binding of a PreKey message to both ends, or nothing when a name is not a service id.
std::optional<Bytes> address_binding(
    const ProtocolAddress &sender, const ProtocolAddress &recipient);

// Encrypts with the sender chain and advances it. Returns the SignalMessage (not yet wrapped).
SignalMessage encrypt_with_state(
    SessionStructure &state, ByteView plaintext, std::optional<Bytes> addresses, Rng &rng);

// Decrypts with this state, changing it only on success.
SecretBytes decrypt_with_state(SessionStructure &state, const SignalMessage &message,
    const ProtocolAddress &remote, const ProtocolAddress &local, Rng &rng);

} // namespace sigproto::detail
