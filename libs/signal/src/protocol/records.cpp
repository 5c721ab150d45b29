// EC pre-key records, signed pre-key records and the identity key pair's byte form.
#include "protocol/proto.h"
#include "protocol/record_fields.h"

#include <sigproto/errors.h>
#include <sigproto/keys.h>
#include <sigproto/records.h>

namespace sigproto {

namespace detail {

// Converts pre-key records, signed pre-key records and identity key pairs to and from protobuf
// bytes. Both record classes go through KeyRecordFields: serializing fills it and encodes it, and
// deserializing decodes it and has pair_from parse the two keys. Identity pairs use a smaller
// layout of their own and read and write it directly. Encoded private keys are returned as
// SecretBytes, and the writer's buffer is wiped after the copy.
SecretBytes encode_key_record(const KeyRecordFields &fields)
{
    ProtoWriter out;
    out.varint_if_nonzero(1, fields.id);
    out.bytes_if_nonempty(2, fields.public_key);
    out.bytes_if_nonempty(3, fields.private_key.view());
    out.bytes_if_nonempty(4, fields.signature);
    if (fields.timestamp != 0)
        out.fixed64_field(5, fields.timestamp);
    SecretBytes result(out.bytes());
    sodium_wipe(out.bytes());
    return result;
}

// Fields may come in any order, and a repeated one overwrites the earlier value. An absent field
// keeps its default, which matches the encoder: an id or timestamp of 0 is left out and reads back
// as 0.
KeyRecordFields decode_key_record(ByteView serialized)
{
    KeyRecordFields fields;
    ProtoReader reader(serialized);
    ProtoField f;
    while (reader.next(f)) {
        switch (f.number) {
        case 1:
            fields.id = f.as_u32();
            break;
        case 2:
            fields.public_key = f.as_bytes_copy();
            break;
        case 3:
            fields.private_key = SecretBytes(f.as_bytes());
            break;
        case 4:
            fields.signature = f.as_bytes_copy();
            break;
        case 5:
            fields.timestamp = f.as_fixed64();
            break;
        // Unknown field numbers are skipped, so a record with extra fields can still be read.
        default:
            break;
        }
    }
    return fields;
}

} // namespace detail

using detail::KeyRecordFields;

namespace {

// Takes the public key from its stored bytes instead of computing it from the private key.
KeyPair pair_from(const KeyRecordFields &fields)
{
    PublicKey pub = PublicKey::deserialize(fields.public_key);
    return KeyPair {pub, PrivateKey::deserialize(fields.private_key.view())};
}

} // namespace

PreKeyRecord::PreKeyRecord(PreKeyId id, const KeyPair &key_pair)
    : m_id(id)
    , m_pair(key_pair)
{ }

PreKeyRecord PreKeyRecord::deserialize(ByteView serialized)
{
    const auto fields = detail::decode_key_record(serialized);
    return PreKeyRecord(PreKeyId {fields.id}, pair_from(fields));
}

// The empty signature and zero timestamp are left out by the encoder, so at most fields 1 to 3 are
// written.
SecretBytes PreKeyRecord::serialize() const
{
    return detail::encode_key_record({.id = m_id.value,
        .public_key = m_pair.public_key.serialize(),
        .private_key = m_pair.private_key.serialize(),
        .signature = {},
        .timestamp = 0});
}

SignedPreKeyRecord::SignedPreKeyRecord(
    SignedPreKeyId id, Timestamp timestamp, const KeyPair &key_pair, Bytes signature)
    : m_id(id)
    , m_timestamp(timestamp)
    , m_pair(key_pair)
    , m_signature(std::move(signature))
{ }

SignedPreKeyRecord SignedPreKeyRecord::deserialize(ByteView serialized)
{
    auto fields = detail::decode_key_record(serialized);
    // pair_from reads just the two keys, so it does not matter whether the signature is moved out
    // before or after it runs.
    return SignedPreKeyRecord(SignedPreKeyId {fields.id}, Timestamp {fields.timestamp},
        pair_from(fields), std::move(fields.signature));
}

SecretBytes SignedPreKeyRecord::serialize() const
{
    return detail::encode_key_record({.id = m_id.value,
        .public_key = m_pair.public_key.serialize(),
        .private_key = m_pair.private_key.serialize(),
        .signature = m_signature,
        .timestamp = m_timestamp.millis});
}

IdentityKeyPair::IdentityKeyPair(IdentityKey identity, PrivateKey private_key)
    : m_identity(identity)
    , m_private(std::move(private_key))
{ }

IdentityKeyPair IdentityKeyPair::generate(Rng &rng)
{
    auto pair = KeyPair::generate(rng);
    return IdentityKeyPair(pair.public_key, std::move(pair.private_key));
}

// Here field 1 is the public key and field 2 the private key, unlike the key records, where field
// 1 is the id. The two formats cannot be read by each other's decoder.
IdentityKeyPair IdentityKeyPair::deserialize(ByteView serialized)
{
    Bytes pub;
    SecretBytes priv;
    detail::ProtoReader reader(serialized);
    detail::ProtoField f;
    while (reader.next(f)) {
        if (f.number == 1)
            pub = f.as_bytes_copy();
        else if (f.number == 2)
            priv = SecretBytes(f.as_bytes());
    }
    return IdentityKeyPair(PublicKey::deserialize(pub), PrivateKey::deserialize(priv.view()));
}

SecretBytes IdentityKeyPair::serialize() const
{
    detail::ProtoWriter out;
    out.bytes_field(1, m_identity.serialize());
    const auto priv = m_private.serialize();
    out.bytes_field(2, priv.view());
    SecretBytes result(out.bytes());
    detail::sodium_wipe(out.bytes());
    return result;
}

} // namespace sigproto
