// The stored form of one session state (SessionStructure) and its codec. Plain data: the ratchet
// logic that reads and changes it lives in ratchet.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <sigproto/bytes.h>
#include <vector>

namespace sigproto::detail {

// A secret buffer that copies itself, so that whole states can be cloned for trial decryption.
struct KeyBytes
{
    SecretBytes bytes;

    KeyBytes() = default;
    explicit KeyBytes(ByteView view)
        : bytes(view)
    { }
    explicit KeyBytes(SecretBytes b)
        : bytes(std::move(b))
    { }
    KeyBytes(const KeyBytes &other)
        : bytes(other.bytes.copy())
    { }
    KeyBytes &operator=(const KeyBytes &other)
    {
        if (this != &other)
            bytes = other.bytes.copy();
        return *this;
    }
    KeyBytes(KeyBytes &&) noexcept = default;
    KeyBytes &operator=(KeyBytes &&) noexcept = default;

    ByteView view() const { return bytes.view(); }
    bool empty() const { return bytes.empty(); }
};

struct ChainKeyProto
{
    std::uint32_t index = 0;
    KeyBytes key;
};

struct MessageKeyProto
{
    std::uint32_t index = 0;
    KeyBytes cipher_key, mac_key, iv; // the old stored form, read only
    KeyBytes seed;
};

struct ChainProto
{
    Bytes sender_ratchet_key;
    KeyBytes sender_ratchet_key_private;
    std::optional<ChainKeyProto> chain_key;
    std::vector<MessageKeyProto> message_keys; // newest first
};

struct PendingPreKeyProto
{
    std::optional<std::uint32_t> pre_key_id;
    std::int32_t signed_pre_key_id = 0;
    Bytes base_key;
    std::uint64_t timestamp = 0; // Unix seconds
};

struct PendingKyberPreKeyProto
{
    std::uint32_t pre_key_id = 0;
    Bytes ciphertext;
};

struct SessionStructure
{
    std::uint32_t session_version = 0;
    Bytes local_identity_public;
    Bytes remote_identity_public;
    KeyBytes root_key;
    std::uint32_t previous_counter = 0;
    std::optional<ChainProto> sender_chain;
    std::vector<ChainProto> receiver_chains; // oldest first
    std::optional<PendingPreKeyProto> pending_pre_key;
    std::uint32_t remote_registration_id = 0;
    std::uint32_t local_registration_id = 0;
    Bytes alice_base_key;
    std::optional<PendingKyberPreKeyProto> pending_kyber_pre_key;
    WipedBytes pq_ratchet_state; // opaque here (it holds keys): empty means no post-quantum ratchet
};

SecretBytes encode_session(const SessionStructure &session);
// Throws InvalidProtobufEncoding.
SessionStructure decode_session(ByteView bytes);

} // namespace sigproto::detail
