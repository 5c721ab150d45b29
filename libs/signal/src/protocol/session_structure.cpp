// Codec of SessionStructure. proto3 throughout: default scalars and empty bytes are left out,
// present sub-messages are written even when empty, and repeated sub-messages merge as protobuf
// specifies.
#include "protocol/session_structure.h"

#include "protocol/proto.h"

namespace sigproto::detail {

namespace {

// Turns a session state into protobuf bytes and back, working from the whole state down to its
// chains and their keys. Encoding builds each sub-message in a writer of its own, copies it into
// the parent and wipes it. Decoding fills one object across repeated fields for single
// sub-messages, while receiver chains and message keys gain a new entry per field. Field numbers
// must agree in both directions; unknown ones are skipped and so are gone after the next encode.
void write_message(ProtoWriter &out, std::uint32_t field, ProtoWriter &&inner)
{
    out.bytes_field(field, inner.bytes());
    sodium_wipe(inner.bytes());
}

// The returned writer still holds private key bytes; callers pass it to write_message, which wipes
// it.
ProtoWriter encode_chain(const ChainProto &chain)
{
    ProtoWriter out;
    out.bytes_if_nonempty(1, chain.sender_ratchet_key);
    out.bytes_if_nonempty(2, chain.sender_ratchet_key_private.view());
    // Presence decides, not content: a chain key with index 0 and an empty key is still written as
    // an empty field 3, so it reads back as present.
    if (chain.chain_key) {
        ProtoWriter key;
        key.varint_if_nonzero(1, chain.chain_key->index);
        key.bytes_if_nonempty(2, chain.chain_key->key.view());
        write_message(out, 3, std::move(key));
    }
    // Written in vector order, which decode_chain restores by appending, so the keys stay newest
    // first.
    for (const auto &mk : chain.message_keys) {
        ProtoWriter key;
        key.varint_if_nonzero(1, mk.index);
        key.bytes_if_nonempty(2, mk.cipher_key.view());
        key.bytes_if_nonempty(3, mk.mac_key.view());
        key.bytes_if_nonempty(4, mk.iv.view());
        key.bytes_if_nonempty(5, mk.seed.view());
        write_message(out, 4, std::move(key));
    }
    return out;
}

// Changes only the fields found in `bytes`. If one part carries index 5 and a later one just the
// key, the index stays 5.
void decode_chain_key(ByteView bytes, ChainKeyProto &key)
{
    ProtoReader reader(bytes);
    ProtoField f;
    while (reader.next(f)) {
        if (f.number == 1)
            key.index = f.as_u32();
        else if (f.number == 2)
            key.key = KeyBytes(f.as_bytes());
    }
}

// Starts from a fresh object, as each message key is an entry of a repeated field and must not
// merge with the one before.
MessageKeyProto decode_message_key(ByteView bytes)
{
    MessageKeyProto key;
    ProtoReader reader(bytes);
    ProtoField f;
    while (reader.next(f)) {
        switch (f.number) {
        case 1:
            key.index = f.as_u32();
            break;
        case 2:
            key.cipher_key = KeyBytes(f.as_bytes());
            break;
        case 3:
            key.mac_key = KeyBytes(f.as_bytes());
            break;
        case 4:
            key.iv = KeyBytes(f.as_bytes());
            break;
        case 5:
            key.seed = KeyBytes(f.as_bytes());
            break;
        default:
            break;
        }
    }
    return key;
}

void decode_chain(ByteView bytes, ChainProto &chain)
{
    ProtoReader reader(bytes);
    ProtoField f;
    while (reader.next(f)) {
        switch (f.number) {
        case 1:
            chain.sender_ratchet_key = f.as_bytes_copy();
            break;
        case 2:
            chain.sender_ratchet_key_private = KeyBytes(f.as_bytes());
            break;
        case 3:
            // Created on first sight only; a second emplace would discard what an earlier part had
            // filled in.
            if (!chain.chain_key)
                chain.chain_key.emplace();
            decode_chain_key(f.as_bytes(), *chain.chain_key);
            break;
        case 4:
            chain.message_keys.push_back(decode_message_key(f.as_bytes()));
            break;
        default:
            break;
        }
    }
}

void decode_pending(ByteView bytes, PendingPreKeyProto &pending)
{
    ProtoReader reader(bytes);
    ProtoField f;
    while (reader.next(f)) {
        switch (f.number) {
        case 1:
            pending.pre_key_id = f.as_u32();
            break;
        case 2:
            pending.base_key = f.as_bytes_copy();
            break;
        case 3:
            // Protobuf stores a negative int32 as a varint sign-extended to 64 bits, so it is read
            // at full width and narrowed. For -1 all 64 bits are set, and the low 32 give -1
            // again.
            pending.signed_pre_key_id = static_cast<std::int32_t>(f.as_u64());
            break;
        case 4:
            pending.timestamp = f.as_u64();
            break;
        default:
            break;
        }
    }
}

void decode_pending_kyber(ByteView bytes, PendingKyberPreKeyProto &pending)
{
    ProtoReader reader(bytes);
    ProtoField f;
    while (reader.next(f)) {
        if (f.number == 1)
            pending.pre_key_id = f.as_u32();
        else if (f.number == 2)
            pending.ciphertext = f.as_bytes_copy();
    }
}

} // namespace

SecretBytes encode_session(const SessionStructure &s)
{
    ProtoWriter out;
    out.varint_if_nonzero(1, s.session_version);
    out.bytes_if_nonempty(2, s.local_identity_public);
    out.bytes_if_nonempty(3, s.remote_identity_public);
    out.bytes_if_nonempty(4, s.root_key.view());
    out.varint_if_nonzero(5, s.previous_counter);
    if (s.sender_chain)
        write_message(out, 6, encode_chain(*s.sender_chain));
    for (const auto &chain : s.receiver_chains)
        write_message(out, 7, encode_chain(chain));
    if (s.pending_pre_key) {
        ProtoWriter p;
        // An optional id is written whenever it is present, even as 0, so that id 0 and no id
        // remain different after a round trip.
        if (s.pending_pre_key->pre_key_id)
            p.varint_field(1, *s.pending_pre_key->pre_key_id);
        p.bytes_if_nonempty(2, s.pending_pre_key->base_key);
        // This id has no separate presence: 0 is left out and comes back as the default 0.
        if (s.pending_pre_key->signed_pre_key_id != 0)
            p.int32_field(3, s.pending_pre_key->signed_pre_key_id);
        p.varint_if_nonzero(4, s.pending_pre_key->timestamp);
        write_message(out, 9, std::move(p));
    }
    out.varint_if_nonzero(10, s.remote_registration_id);
    out.varint_if_nonzero(11, s.local_registration_id);
    out.bytes_if_nonempty(13, s.alice_base_key);
    if (s.pending_kyber_pre_key) {
        ProtoWriter p;
        p.varint_if_nonzero(1, s.pending_kyber_pre_key->pre_key_id);
        p.bytes_if_nonempty(2, s.pending_kyber_pre_key->ciphertext);
        write_message(out, 14, std::move(p));
    }
    out.bytes_if_nonempty(15, s.pq_ratchet_state);
    // Copy first, then wipe: the writer's buffer holds the root key and the chain keys in the
    // clear.
    SecretBytes result(out.bytes());
    sodium_wipe(out.bytes());
    return result;
}

SessionStructure decode_session(ByteView bytes)
{
    // Fields missing from the input keep these defaults, which matches the encoder leaving out
    // zeros and empty bytes. Input without fields gives a default state, not an error.
    SessionStructure s;
    ProtoReader reader(bytes);
    ProtoField f;
    while (reader.next(f)) {
        switch (f.number) {
        case 1:
            s.session_version = f.as_u32();
            break;
        case 2:
            s.local_identity_public = f.as_bytes_copy();
            break;
        case 3:
            s.remote_identity_public = f.as_bytes_copy();
            break;
        case 4:
            s.root_key = KeyBytes(f.as_bytes());
            break;
        case 5:
            s.previous_counter = f.as_u32();
            break;
        case 6:
            // A repeated field 6 continues the same sender chain: its scalars overwrite, its
            // message keys are appended.
            if (!s.sender_chain)
                s.sender_chain.emplace();
            decode_chain(f.as_bytes(), *s.sender_chain);
            break;
        case 7:
            // Each field 7 is a chain of its own, added at the back, so the stored order, oldest
            // first, is kept.
            s.receiver_chains.emplace_back();
            decode_chain(f.as_bytes(), s.receiver_chains.back());
            break;
        case 9:
            if (!s.pending_pre_key)
                s.pending_pre_key.emplace();
            decode_pending(f.as_bytes(), *s.pending_pre_key);
            break;
        case 10:
            s.remote_registration_id = f.as_u32();
            break;
        case 11:
            s.local_registration_id = f.as_u32();
            break;
        case 13:
            s.alice_base_key = f.as_bytes_copy();
            break;
        case 14:
            if (!s.pending_kyber_pre_key)
                s.pending_kyber_pre_key.emplace();
            decode_pending_kyber(f.as_bytes(), *s.pending_kyber_pre_key);
            break;
        case 15:
            s.pq_ratchet_state.assign(f.as_bytes().begin(), f.as_bytes().end());
            break;
        default:
            break;
        }
    }
    return s;
}

} // namespace sigproto::detail
