// Version 1 of the post-quantum ratchet: the eleven states of the ML-KEM-768 exchange that runs
// alongside the double ratchet, the message that rides on every Signal message, and the
// authenticator that MACs the header and the ciphertext with keys of the previous epochs.
#pragma once

#include "spqr/erasure_code.h"

#include <array>
#include <cstdint>
#include <optional>
#include <sigproto/bytes.h>
#include <sigproto/rng.h>

namespace sigproto::detail::spqr {

// Values are the stored form's field numbers. The first five send an encapsulation key, the
// others a ciphertext; the roles swap with every epoch.
enum class StateKind : std::uint8_t {
    KeysUnsampled = 1,
    KeysSampled = 2,
    HeaderSent = 3,
    Ct1Received = 4,
    EkSentCt1Received = 5,
    NoHeaderReceived = 6,
    HeaderReceived = 7,
    Ct1Sampled = 8,
    EkReceivedCt1Sampled = 9,
    Ct1Acknowledged = 10,
    Ct2Sampled = 11,
};

enum class PayloadType : std::uint8_t {
    None = 0,
    Header = 1,
    EncapsulationKey = 2,
    EncapsulationKeyCt1Ack = 3,
    Ct1Ack = 4,
    Ct1 = 5,
    Ct2 = 6,
};

// 0x01 ‖ varint epoch ‖ varint index ‖ type ‖ [varint chunk index ‖ 32 bytes]; trailing bytes
// are ignored.
struct WireMessage
{
    std::uint64_t epoch = 1;
    std::uint32_t index = 0;
    PayloadType type = PayloadType::None;
    Chunk chunk;

    bool has_chunk() const;
    Bytes serialize() const;
    // Throws InvalidMessage.
    static WireMessage deserialize(ByteView bytes);
};

class Authenticator
{
public:
    Authenticator() = default;
    Authenticator(ByteView key, std::uint64_t epoch);

    void update(std::uint64_t epoch, ByteView key);
    std::array<std::uint8_t, 32> header_mac(std::uint64_t epoch, ByteView header) const;
    std::array<std::uint8_t, 32> ciphertext_mac(std::uint64_t epoch, ByteView ciphertext) const;

    WipedBytes serialize() const;
    static Authenticator deserialize(ByteView bytes);

private:
    WipedBytes m_root_key = WipedBytes(32, 0);
    WipedBytes m_mac_key = WipedBytes(32, 0);
};

struct EpochSecret
{
    std::uint64_t epoch;
    SecretBytes secret;
};

class V1State
{
public:
    static V1State initiator(ByteView auth_key);
    static V1State responder(ByteView auth_key);

    struct Sent
    {
        std::uint64_t epoch;
        PayloadType type;
        Chunk chunk;
        std::optional<EpochSecret> secret;
    };
    Sent send(Rng &rng);
    // The index is the chain's and filled in by the caller. Throws InvalidMessage for a bad MAC,
    // a key that does not match its header, or an epoch ahead of ours.
    std::optional<EpochSecret> receive(const WireMessage &message);

    StateKind kind() const { return m_kind; }
    std::uint64_t epoch() const { return m_epoch; }

    WipedBytes serialize() const;
    // Throws InvalidSessionStructure.
    static V1State deserialize(ByteView bytes);

private:
    void send_ct2();
    EpochSecret derive_epoch_secret(ByteView shared_secret);
    unsigned decoder_field() const;

    StateKind m_kind = StateKind::KeysUnsampled;
    std::uint64_t m_epoch = 1;
    Authenticator m_auth;
    Bytes m_header; // ρ ‖ H(ek), 64 bytes
    Bytes m_ek; // 1152 bytes
    Bytes m_ct1; // 960 bytes
    WipedBytes m_dk; // 2400 bytes
    WipedBytes m_es; // encapsulation state, 2080 bytes
    std::optional<ErasureEncoder> m_sending;
    std::optional<ErasureDecoder> m_receiving;
};

} // namespace sigproto::detail::spqr
