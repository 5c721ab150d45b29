// The two session messages on the wire. SignalMessage = version byte ‖ protobuf ‖ 8-byte MAC;
// PreKeySignalMessage = version byte ‖ protobuf carrying a SignalMessage and the key agreement
// facts.
#pragma once

#include <cstdint>
#include <optional>
#include <sigproto/bytes.h>
#include <sigproto/ids.h>
#include <sigproto/keys.h>

namespace sigproto {

inline constexpr std::uint8_t kCiphertextMessageCurrentVersion = 4;
inline constexpr std::uint8_t kCiphertextMessagePreKyberVersion = 3;
inline constexpr std::size_t kMacLength = 8;

enum class CiphertextMessageType : std::uint8_t {
    Whisper = 2,
    PreKey = 3,
};

struct CiphertextMessage
{
    CiphertextMessageType type;
    Bytes serialized;
};

class SignalMessage
{
public:
    struct Fields
    {
        std::uint8_t message_version = kCiphertextMessageCurrentVersion;
        PublicKey sender_ratchet_key;
        std::uint32_t counter = 0;
        std::uint32_t previous_counter = 0;
        Bytes ciphertext;
        Bytes pq_ratchet; // left out of the wire form when empty
        std::optional<Bytes> addresses; // sender and recipient service ids, PreKey messages only
    };
    // Serializes and appends the MAC keyed by mac_key over both identities and the body.
    static SignalMessage create(Fields fields, ByteView mac_key, const IdentityKey &sender_identity,
        const IdentityKey &receiver_identity);
    // Throws CiphertextMessageTooShort, LegacyCiphertextVersion, UnrecognizedCiphertextVersion,
    // InvalidProtobufEncoding or a key error.
    static SignalMessage deserialize(ByteView serialized);

    std::uint8_t message_version() const { return m_fields.message_version; }
    const PublicKey &sender_ratchet_key() const { return m_fields.sender_ratchet_key; }
    std::uint32_t counter() const { return m_fields.counter; }
    std::uint32_t previous_counter() const { return m_fields.previous_counter; }
    const Bytes &body() const { return m_fields.ciphertext; }
    const Bytes &pq_ratchet() const { return m_fields.pq_ratchet; }
    const std::optional<Bytes> &addresses() const { return m_fields.addresses; }
    const Bytes &serialized() const { return m_serialized; }

    // Constant-time check of the trailing MAC.
    bool verify_mac(const IdentityKey &sender_identity, const IdentityKey &receiver_identity,
        ByteView mac_key) const;

private:
    SignalMessage(Fields fields, Bytes serialized)
        : m_fields(std::move(fields))
        , m_serialized(std::move(serialized))
    { }
    Fields m_fields;
    Bytes m_serialized;
};

struct KyberPayload
{
    KyberPreKeyId id;
    Bytes ciphertext; // serialized KEM ciphertext, type byte included
};

class PreKeySignalMessage
{
public:
    struct Fields
    {
        std::uint8_t message_version = kCiphertextMessageCurrentVersion;
        std::uint32_t registration_id = 0;
        std::optional<PreKeyId> pre_key_id;
        SignedPreKeyId signed_pre_key_id;
        std::optional<KyberPayload> kyber;
        PublicKey base_key;
        IdentityKey identity_key;
    };
    static PreKeySignalMessage create(Fields fields, SignalMessage message);
    // As SignalMessage::deserialize, plus InvalidMessage when the Kyber fields are half there or
    // missing from a version-4 message.
    static PreKeySignalMessage deserialize(ByteView serialized);

    std::uint8_t message_version() const { return m_fields.message_version; }
    std::uint32_t registration_id() const { return m_fields.registration_id; }
    std::optional<PreKeyId> pre_key_id() const { return m_fields.pre_key_id; }
    SignedPreKeyId signed_pre_key_id() const { return m_fields.signed_pre_key_id; }
    const std::optional<KyberPayload> &kyber() const { return m_fields.kyber; }
    const PublicKey &base_key() const { return m_fields.base_key; }
    const IdentityKey &identity_key() const { return m_fields.identity_key; }
    const SignalMessage &message() const { return m_message; }
    const Bytes &serialized() const { return m_serialized; }

private:
    PreKeySignalMessage(Fields fields, SignalMessage message, Bytes serialized)
        : m_fields(std::move(fields))
        , m_message(std::move(message))
        , m_serialized(std::move(serialized))
    { }
    Fields m_fields;
    SignalMessage m_message;
    Bytes m_serialized;
};

} // namespace sigproto
