// Pre-key records as libsignal stores them (protobuf), with their accessors. Signatures cover the
// serialized public key: 33 bytes for EC keys, 1569 for Kyber keys.
#pragma once

#include <sigproto/bytes.h>
#include <sigproto/ids.h>
#include <sigproto/kem.h>
#include <sigproto/keys.h>

namespace sigproto {

class PreKeyRecord
{
public:
    PreKeyRecord(PreKeyId id, const KeyPair &key_pair);
    // Throws InvalidProtobufEncoding, or the key errors of malformed keys.
    static PreKeyRecord deserialize(ByteView serialized);

    SecretBytes serialize() const;
    PreKeyId id() const { return m_id; }
    const KeyPair &key_pair() const { return m_pair; }
    const PublicKey &public_key() const { return m_pair.public_key; }

private:
    PreKeyId m_id;
    KeyPair m_pair;
};

class SignedPreKeyRecord
{
public:
    SignedPreKeyRecord(
        SignedPreKeyId id, Timestamp timestamp, const KeyPair &key_pair, Bytes signature);
    static SignedPreKeyRecord deserialize(ByteView serialized);

    SecretBytes serialize() const;
    SignedPreKeyId id() const { return m_id; }
    Timestamp timestamp() const { return m_timestamp; }
    const KeyPair &key_pair() const { return m_pair; }
    const PublicKey &public_key() const { return m_pair.public_key; }
    const Bytes &signature() const { return m_signature; }

private:
    SignedPreKeyId m_id;
    Timestamp m_timestamp;
    KeyPair m_pair;
    Bytes m_signature;
};

class KyberPreKeyRecord
{
public:
    KyberPreKeyRecord(
        KyberPreKeyId id, Timestamp timestamp, const KemKeyPair &key_pair, Bytes signature);
    // Generates a Kyber1024 key pair and signs its serialized public key with the identity key.
    static KyberPreKeyRecord generate(
        KyberPreKeyId id, Timestamp timestamp, const IdentityKeyPair &identity, Rng &rng);
    static KyberPreKeyRecord deserialize(ByteView serialized);

    SecretBytes serialize() const;
    KyberPreKeyId id() const { return m_id; }
    Timestamp timestamp() const { return m_timestamp; }
    const KemKeyPair &key_pair() const { return m_pair; }
    const KemPublicKey &public_key() const { return m_pair.public_key(); }
    const Bytes &signature() const { return m_signature; }

private:
    KyberPreKeyId m_id;
    Timestamp m_timestamp;
    KemKeyPair m_pair;
    Bytes m_signature;
};

} // namespace sigproto
