// Wire codecs of SignalMessage and PreKeySignalMessage, including the MAC.
#include "protocol/proto.h"

#include <algorithm>
#include <sigproto/crypto.h>
#include <sigproto/errors.h>
#include <sigproto/messages.h>

namespace sigproto {

namespace {

// Encodes and decodes the two message types: a version byte, then protobuf fields, with a
// truncated MAC at the end of a SignalMessage. A PreKeySignalMessage carries a whole SignalMessage
// as one of its fields and has no MAC of its own. Both types keep their serialized bytes beside
// the parsed fields, and verify_mac() works on those bytes. Parsing does not check the MAC,
// because that takes keys the parser is not given; the caller has to call verify_mac() itself.
std::uint8_t version_byte(std::uint8_t message_version)
{
    // The message's own version goes in the high four bits and the current version in the low
    // four, so version 3 gives a byte starting with 0x3.
    return static_cast<std::uint8_t>(
        (message_version & 0x0f) << 4 | kCiphertextMessageCurrentVersion);
}

std::uint8_t check_version(std::uint8_t byte)
{
    // Only the high four bits are examined; the low four are ignored. Too old and too new versions
    // get separate error codes.
    const std::uint8_t version = byte >> 4;
    if (version < kCiphertextMessagePreKyberVersion)
        throw Error(ErrorCode::LegacyCiphertextVersion, std::to_string(version));
    if (version > kCiphertextMessageCurrentVersion)
        throw Error(ErrorCode::UnrecognizedCiphertextVersion, std::to_string(version));
    return version;
}

std::array<std::uint8_t, kMacLength> compute_mac(
    const IdentityKey &sender, const IdentityKey &receiver, ByteView mac_key, ByteView body)
{
    if (mac_key.size() != 32)
        throw Error(ErrorCode::InvalidArgument, "MAC key must be 32 bytes");
    // The order sender, receiver, body is part of the MAC: swapping the two identities gives a
    // different result, so both ends must name them from the sender's point of view.
    const auto full = hmac_sha256(mac_key, {sender.serialize(), receiver.serialize(), body});
    std::array<std::uint8_t, kMacLength> mac;
    // Only the first kMacLength bytes of the HMAC go on the wire.
    std::copy_n(full.begin(), kMacLength, mac.begin());
    return mac;
}

[[noreturn]] void missing(const char *field)
{
    throw Error(ErrorCode::InvalidProtobufEncoding, std::string("missing ") + field);
}

} // namespace

SignalMessage SignalMessage::create(Fields fields, ByteView mac_key,
    const IdentityKey &sender_identity, const IdentityKey &receiver_identity)
{
    detail::ProtoWriter proto;
    // Written straight into the buffer because the version byte is not a protobuf field. It has to
    // come before the first field.
    proto.bytes().push_back(version_byte(fields.message_version));
    proto.bytes_field(1, fields.sender_ratchet_key.serialize());
    proto.varint_field(2, fields.counter);
    proto.varint_field(3, fields.previous_counter);
    proto.bytes_field(4, fields.ciphertext);
    proto.bytes_if_nonempty(5, fields.pq_ratchet);
    if (fields.addresses)
        proto.bytes_field(6, *fields.addresses);
    Bytes serialized = proto.take();
    // The MAC covers the version byte and all fields, so it must be computed once they are written
    // and before it is appended itself.
    const auto mac = compute_mac(sender_identity, receiver_identity, mac_key, serialized);
    serialized.insert(serialized.end(), mac.begin(), mac.end());
    return SignalMessage(std::move(fields), std::move(serialized));
}

SignalMessage SignalMessage::deserialize(ByteView serialized)
{
    // Guarantees a version byte and a full MAC, so the subtraction that sizes the protobuf part
    // below cannot underflow. An empty protobuf part passes here and fails later on the missing
    // fields.
    if (serialized.size() < 1 + kMacLength)
        throw Error(ErrorCode::CiphertextMessageTooShort, std::to_string(serialized.size()));
    const std::uint8_t version = check_version(serialized[0]);

    // Optionals tell an absent field from one that is zero or empty: a counter of 0 is accepted, a
    // missing counter is not.
    std::optional<Bytes> ratchet_key, ciphertext, pq_ratchet, addresses;
    std::optional<std::uint32_t> counter, previous_counter;
    detail::ProtoReader reader(serialized.subspan(1, serialized.size() - 1 - kMacLength));
    detail::ProtoField f;
    while (reader.next(f)) {
        switch (f.number) {
        case 1:
            ratchet_key = f.as_bytes_copy();
            break;
        case 2:
            counter = f.as_u32();
            break;
        case 3:
            previous_counter = f.as_u32();
            break;
        case 4:
            ciphertext = f.as_bytes_copy();
            break;
        case 5:
            pq_ratchet = f.as_bytes_copy();
            break;
        case 6:
            addresses = f.as_bytes_copy();
            break;
        default:
            // Unknown field numbers are ignored here but stay in the stored bytes, so the MAC
            // still covers them.
            break;
        }
    }
    if (!ratchet_key)
        missing("ratchet key");
    if (!counter)
        missing("counter");
    if (!ciphertext)
        missing("ciphertext");
    // An absent previous counter reads as 0 and an absent pq_ratchet as empty, which matches
    // create(), where an empty pq_ratchet is not written. The addresses field stays optional.
    Fields fields {.message_version = version,
        .sender_ratchet_key = PublicKey::deserialize(*ratchet_key),
        .counter = *counter,
        .previous_counter = previous_counter.value_or(0),
        .ciphertext = std::move(*ciphertext),
        .pq_ratchet = pq_ratchet.value_or(Bytes {}),
        .addresses = std::move(addresses)};
    // Keeps the received bytes instead of encoding the fields again, since a different field order
    // or an unknown field would change the MAC input.
    return SignalMessage(std::move(fields), Bytes(serialized.begin(), serialized.end()));
}

bool SignalMessage::verify_mac(const IdentityKey &sender_identity,
    const IdentityKey &receiver_identity, ByteView mac_key) const
{
    const ByteView all(m_serialized);
    // Everything before the last kMacLength bytes is the MAC's input. Both create() and
    // deserialize() leave at least that many bytes, so the split stays in range.
    const auto expected = compute_mac(
        sender_identity, receiver_identity, mac_key, all.first(all.size() - kMacLength));
    // Compared in constant time, so timing does not reveal how many leading bytes of a forged MAC
    // were right.
    return constant_time_equal(expected, all.last(kMacLength));
}

PreKeySignalMessage PreKeySignalMessage::create(Fields fields, SignalMessage message)
{
    detail::ProtoWriter proto;
    proto.bytes().push_back(version_byte(fields.message_version));
    // Left out when the sender used no one-time pre-key, which the reader then sees as nullopt
    // rather than id 0.
    if (fields.pre_key_id)
        proto.varint_field(1, fields.pre_key_id->value);
    proto.bytes_field(2, fields.base_key.serialize());
    proto.bytes_field(3, fields.identity_key.serialize());
    proto.bytes_field(4, message.serialized());
    proto.varint_field(5, fields.registration_id);
    proto.varint_field(6, fields.signed_pre_key_id.value);
    // Id and ciphertext are written as a pair, because deserialize() rejects a message that has
    // one without the other.
    if (fields.kyber) {
        proto.varint_field(7, fields.kyber->id.value);
        proto.bytes_field(8, fields.kyber->ciphertext);
    }
    return PreKeySignalMessage(std::move(fields), std::move(message), proto.take());
}

PreKeySignalMessage PreKeySignalMessage::deserialize(ByteView serialized)
{
    // Must precede the read of serialized[0]. There is no MAC length to reserve here, unlike in
    // SignalMessage::deserialize().
    if (serialized.empty())
        throw Error(ErrorCode::CiphertextMessageTooShort, "0");
    const std::uint8_t version = check_version(serialized[0]);

    std::optional<std::uint32_t> pre_key_id, registration_id, signed_pre_key_id, kyber_id;
    std::optional<Bytes> base_key, identity_key, message, kyber_ciphertext;
    detail::ProtoReader reader(serialized.subspan(1));
    detail::ProtoField f;
    while (reader.next(f)) {
        switch (f.number) {
        case 1:
            pre_key_id = f.as_u32();
            break;
        case 2:
            base_key = f.as_bytes_copy();
            break;
        case 3:
            identity_key = f.as_bytes_copy();
            break;
        case 4:
            message = f.as_bytes_copy();
            break;
        case 5:
            registration_id = f.as_u32();
            break;
        case 6:
            signed_pre_key_id = f.as_u32();
            break;
        case 7:
            kyber_id = f.as_u32();
            break;
        case 8:
            kyber_ciphertext = f.as_bytes_copy();
            break;
        default:
            break;
        }
    }
    if (!base_key)
        missing("base key");
    if (!identity_key)
        missing("identity key");
    if (!message)
        missing("message");
    if (!signed_pre_key_id)
        missing("signed pre-key id");

    std::optional<KyberPayload> kyber;
    // Both fields give a payload and one alone is an error. With neither, the message passes only
    // at the pre-Kyber version; any newer version requires them.
    if (kyber_id && kyber_ciphertext)
        kyber = KyberPayload {KyberPreKeyId {*kyber_id}, std::move(*kyber_ciphertext)};
    else if (kyber_id || kyber_ciphertext)
        throw Error(ErrorCode::InvalidMessage,
            "both or neither kyber pre_key_id and kyber_ciphertext can be present");
    else if (version > kCiphertextMessagePreKyberVersion)
        throw Error(
            ErrorCode::InvalidMessage, "Kyber pre key must be present for this session version");

    // An absent registration id reads as 0; the other required fields were checked above, before
    // being dereferenced.
    Fields fields {.message_version = version,
        .registration_id = registration_id.value_or(0),
        .pre_key_id = pre_key_id ? std::optional(PreKeyId {*pre_key_id}) : std::nullopt,
        .signed_pre_key_id = SignedPreKeyId {*signed_pre_key_id},
        .kyber = std::move(kyber),
        .base_key = PublicKey::deserialize(*base_key),
        .identity_key = PublicKey::deserialize(*identity_key)};
    // The nested message goes through its own length, version and field checks, so a malformed one
    // makes the whole parse throw.
    auto inner = SignalMessage::deserialize(*message);
    return PreKeySignalMessage(
        std::move(fields), std::move(inner), Bytes(serialized.begin(), serialized.end()));
}

} // namespace sigproto
