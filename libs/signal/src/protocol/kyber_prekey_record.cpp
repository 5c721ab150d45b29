// Kyber pre-key records: the pre-key record shape with KEM keys in place of EC keys.
#include "protocol/record_fields.h"

#include <sigproto/errors.h>
#include <sigproto/records.h>

namespace sigproto {

// Holds a KEM key pair with its id, creation time and signature, and converts it to and from the
// stored key record. generate() makes a fresh, signed pair, while deserialize() rebuilds one from
// both stored halves and keeps the stored signature as it is. The byte layout is left to the
// shared detail helpers.
KyberPreKeyRecord::KyberPreKeyRecord(
    KyberPreKeyId id, Timestamp timestamp, const KemKeyPair &key_pair, Bytes signature)
    : m_id(id)
    , m_timestamp(timestamp)
    , m_pair(key_pair)
    , m_signature(std::move(signature))
{ }

KyberPreKeyRecord KyberPreKeyRecord::generate(
    KyberPreKeyId id, Timestamp timestamp, const IdentityKeyPair &identity, Rng &rng)
{
    auto pair = KemKeyPair::generate(rng);
    // The signature covers the serialized public key, so that encoding must stay the same for
    // existing signatures to verify.
    auto signature = identity.sign(pair.public_key().serialize(), rng);
    return KyberPreKeyRecord(id, timestamp, pair, std::move(signature));
}

KyberPreKeyRecord KyberPreKeyRecord::deserialize(ByteView serialized)
{
    auto fields = detail::decode_key_record(serialized);
    auto pair = KemKeyPair::from_public_and_secret(fields.public_key, fields.private_key.view());
    return KyberPreKeyRecord(
        KyberPreKeyId {fields.id}, Timestamp {fields.timestamp}, pair, std::move(fields.signature));
}

SecretBytes KyberPreKeyRecord::serialize() const
{
    // The output contains the secret key, hence SecretBytes as the return type.
    return detail::encode_key_record({.id = m_id.value,
        .public_key = m_pair.public_key().serialize(),
        .private_key = m_pair.secret_key().serialize(),
        .signature = m_signature,
        .timestamp = m_timestamp.millis});
}

} // namespace sigproto
