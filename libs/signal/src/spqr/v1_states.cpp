// The state machine of version 1. Send and receive move whole values; a caller that must not
// change its state on failure works on a copy.
#include "spqr/v1_states.h"

#include "kem/mlkem768.h"
#include "protocol/proto.h"

#include <cstring>
#include <sigproto/crypto.h>
#include <sigproto/errors.h>
#include <string>

namespace sigproto::detail::spqr {
namespace mlkem = kem::mlkem768;
namespace {

// Runs a key encapsulation spread over many small messages, again and again, one epoch each. One
// side generates a key pair and sends its header and then its encapsulation key; the other answers
// with the ciphertext in two halves, the first of which needs only the header. Each send emits at
// most one erasure-coded chunk, and each receive feeds a decoder and moves the state on when a
// part is complete or the peer's message type shows that it has ours. At the end of an epoch the
// sides swap roles. Every epoch secret also renews the authenticator, whose MACs cover the header
// and the ciphertext, so both sides must update it at the same points.
constexpr std::size_t kMacSize = 32;
// What is coded and sent is the header followed by its MAC. The sum sizes the encoder on one side
// and the decoder on the other, so both must use it.
constexpr std::size_t kHeaderMessage = mlkem::kHeaderSize + kMacSize;
// The MAC travels behind the second half only, although it covers both halves of the ciphertext.
constexpr std::size_t kCt2Message = mlkem::kCiphertext2Size + kMacSize;
constexpr std::uint8_t kZeroSalt[32] = {};

[[noreturn]] void bad_state(const char *why)
{
    throw Error(ErrorCode::InvalidSessionStructure, why);
}

[[noreturn]] void bad_message(const std::string &why)
{
    throw Error(ErrorCode::InvalidMessage, why);
}

// Appends the epoch as eight bytes, big-endian, so epoch 1 becomes seven zero bytes and 01. Keys
// and MACs derived for different epochs therefore differ even for equal input.
Bytes label_with_epoch(std::string_view label, std::uint64_t epoch)
{
    Bytes out(label.begin(), label.end());
    for (int i = 7; i >= 0; --i)
        out.push_back(static_cast<std::uint8_t>(epoch >> (8 * i)));
    return out;
}

// Seven bits per byte, lowest group first, with the top bit set on all but the last byte: 300
// becomes AC 02. Zero still takes one byte.
void put_varint(Bytes &out, std::uint64_t v)
{
    while (v >= 0x80) {
        out.push_back(static_cast<std::uint8_t>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(v));
}

// Moves `at` past the bytes it read, never beyond the end of the input. Running out of bytes or a
// tenth byte that asks for more is refused.
std::uint64_t read_varint(ByteView in, std::size_t &at)
{
    std::uint64_t out = 0;
    for (int i = 0; i < 10; ++i) {
        if (at >= in.size())
            bad_message("truncated post-quantum message");
        const std::uint8_t byte = in[at++];
        out |= std::uint64_t {byte & 0x7fu} << (7 * i);
        if ((byte & 0x80) == 0)
            return out;
    }
    bad_message("post-quantum message varint too long");
}

template <typename V> void assign(V &to, ByteView from)
{
    to.assign(from.begin(), from.end());
}

} // namespace

// Serialize and deserialize both ask this, so the sender and the receiver agree on whether chunk
// bytes follow the type.
bool WireMessage::has_chunk() const
{
    return type != PayloadType::None && type != PayloadType::Ct1Ack;
}

// An acknowledgement for epoch 1 with index 0 takes four bytes: version, epoch, index and type.
// Other types with content add the chunk index as a varint and 32 bytes of data.
Bytes WireMessage::serialize() const
{
    Bytes out {0x01};
    put_varint(out, epoch);
    put_varint(out, index);
    out.push_back(static_cast<std::uint8_t>(type));
    if (has_chunk()) {
        put_varint(out, chunk.index);
        out.insert(out.end(), chunk.data.begin(), chunk.data.end());
    }
    return out;
}

WireMessage WireMessage::deserialize(ByteView bytes)
{
    if (bytes.empty() || bytes[0] != 0x01)
        bad_message("post-quantum message version");
    WireMessage m;
    std::size_t at = 1;
    m.epoch = read_varint(bytes, at);
    // Epochs start at 1. The caller looks up chain epoch m.epoch − 1, which would wrap around for
    // 0.
    if (m.epoch == 0)
        bad_message("post-quantum message epoch 0");
    const std::uint64_t index = read_varint(bytes, at);
    if (index > 0xffffffffu)
        bad_message("post-quantum message index");
    m.index = static_cast<std::uint32_t>(index);
    if (at >= bytes.size() || bytes[at] > 6)
        bad_message("post-quantum message type");
    m.type = static_cast<PayloadType>(bytes[at++]);
    if (m.has_chunk()) {
        const std::uint64_t chunk_index = read_varint(bytes, at);
        // The chunk index is an x in GF(2^16) and has to fit 16 bits. The subtraction cannot wrap,
        // as read_varint leaves `at` within the input.
        if (chunk_index > 0xffff || bytes.size() - at < kChunkSize)
            bad_message("post-quantum message chunk");
        m.chunk.index = static_cast<std::uint16_t>(chunk_index);
        std::memcpy(m.chunk.data.data(), bytes.data() + at, kChunkSize);
    }
    return m;
}

Authenticator::Authenticator(ByteView key, std::uint64_t epoch)
{
    update(epoch, key);
}

// Derives a new root key and MAC key from the old root key and the given key, so the result
// depends on every key mixed in before. Both sides must make the same updates in the same order or
// no later MAC will match.
void Authenticator::update(std::uint64_t epoch, ByteView key)
{
    // Works on a copy of the root key, which is overwritten below.
    WipedBytes ikm(m_root_key.begin(), m_root_key.end());
    ikm.insert(ikm.end(), key.begin(), key.end());
    const SecretBytes out = hkdf_sha256(ikm, ByteView(kZeroSalt),
        label_with_epoch("Signal_PQCKA_V1_MLKEM768:Authenticator Update", epoch), 64);
    assign(m_root_key, out.view().first(32));
    assign(m_mac_key, out.view().subspan(32, 32));
}

// The label differs from that of ciphertext_mac, so a MAC made for one kind of content does not
// fit the other under the same key.
std::array<std::uint8_t, 32> Authenticator::header_mac(std::uint64_t epoch, ByteView header) const
{
    return hmac_sha256(
        m_mac_key, {label_with_epoch("Signal_PQCKA_V1_MLKEM768:ekheader", epoch), header});
}

std::array<std::uint8_t, 32> Authenticator::ciphertext_mac(
    std::uint64_t epoch, ByteView ciphertext) const
{
    return hmac_sha256(
        m_mac_key, {label_with_epoch("Signal_PQCKA_V1_MLKEM768:ciphertext", epoch), ciphertext});
}

WipedBytes Authenticator::serialize() const
{
    ProtoWriter w;
    w.bytes_if_nonempty(1, m_root_key);
    w.bytes_if_nonempty(2, m_mac_key);
    return std::move(w.bytes());
}

Authenticator Authenticator::deserialize(ByteView bytes)
{
    Authenticator a;
    // Clears what the constructor may have set, so a field absent from the bytes reads as empty.
    a.m_root_key.clear();
    a.m_mac_key.clear();
    ProtoReader r(bytes);
    ProtoField f;
    while (r.next(f)) {
        if (f.number == 1)
            assign(a.m_root_key, f.as_bytes());
        else if (f.number == 2)
            assign(a.m_mac_key, f.as_bytes());
    }
    return a;
}

V1State V1State::initiator(ByteView auth_key)
{
    V1State s;
    s.m_kind = StateKind::KeysUnsampled;
    s.m_auth = Authenticator(auth_key, 1);
    return s;
}

V1State V1State::responder(ByteView auth_key)
{
    V1State s;
    s.m_kind = StateKind::NoHeaderReceived;
    s.m_auth = Authenticator(auth_key, 1);
    // Waits for the peer's first header from the start. The initiator needs no decoder until the
    // first chunk of ciphertext arrives.
    s.m_receiving = ErasureDecoder::for_length(kHeaderMessage);
    return s;
}

// Returns a secret bound to the epoch and mixes that secret into the authenticator. The ciphertext
// MAC of the same epoch is therefore made with the updated key, and both sides must call this
// before computing it.
EpochSecret V1State::derive_epoch_secret(ByteView shared_secret)
{
    EpochSecret e {m_epoch,
        hkdf_sha256(shared_secret, ByteView(kZeroSalt),
            label_with_epoch("Signal_PQCKA_V1_MLKEM768:SCKA Key", m_epoch), 32)};
    m_auth.update(m_epoch, e.secret.view());
    return e;
}

// Requires m_ek, m_es and m_ct1 to be set, and is called once the peer is known to hold the first
// half and its encapsulation key is complete here.
void V1State::send_ct2()
{
    const Bytes ct2 = mlkem::encapsulate2(m_ek, ByteView(m_es));
    // The MAC covers both halves, although only the second is sent with it. This is what
    // authenticates the first half, which went out without a MAC.
    Bytes ct = m_ct1;
    ct.insert(ct.end(), ct2.begin(), ct2.end());
    const auto mac = m_auth.ciphertext_mac(m_epoch, ct);
    Bytes message = ct2;
    message.insert(message.end(), mac.begin(), mac.end());
    m_sending = ErasureEncoder::for_message(message);
    m_receiving.reset();
    m_kind = StateKind::Ct2Sampled;
    // All four values have served their purpose, and the stored form of Ct2Sampled has no fields
    // for them.
    m_header.clear();
    m_ek.clear();
    m_ct1.clear();
    m_es.clear();
}

// Each call gives one chunk at most. Repeated calls in one state keep drawing chunks from the same
// encoder, so lost messages are made up for by later ones and need no resending.
V1State::Sent V1State::send(Rng &rng)
{
    Sent out {m_epoch, PayloadType::None, {}, std::nullopt};
    switch (m_kind) {
    case StateKind::KeysUnsampled: {
        SecretBytes seed(64);
        rng.fill(seed.span());
        mlkem::Keys keys = mlkem::generate(seed.view());
        const auto mac = m_auth.header_mac(m_epoch, keys.header);
        Bytes message = keys.header;
        message.insert(message.end(), mac.begin(), mac.end());
        m_sending = ErasureEncoder::for_message(message);
        // Kept back until the peer answers the header with ciphertext; receive then hands it to an
        // encoder.
        m_ek = std::move(keys.encapsulation_key);
        assign(m_dk, keys.decapsulation_key.view());
        m_kind = StateKind::KeysSampled;
        out.type = PayloadType::Header;
        out.chunk = m_sending->next_chunk();
        break;
    }
    case StateKind::KeysSampled:
        out.type = PayloadType::Header;
        out.chunk = m_sending->next_chunk();
        break;
    case StateKind::HeaderSent:
        out.type = PayloadType::EncapsulationKey;
        out.chunk = m_sending->next_chunk();
        break;
    // Still sends the encapsulation key, but the type now also tells the peer that the first half
    // has arrived.
    case StateKind::Ct1Received:
        out.type = PayloadType::EncapsulationKeyCt1Ack;
        out.chunk = m_sending->next_chunk();
        break;
    // The peer has the whole key by now, so only the acknowledgement is left to repeat.
    case StateKind::EkSentCt1Received:
        out.type = PayloadType::Ct1Ack;
        break;
    // Nothing to offer until the peer's next part is complete, so the type stays None.
    case StateKind::NoHeaderReceived:
    case StateKind::Ct1Acknowledged:
        break;
    // The first half needs only the header, so it can go out while the encapsulation key is still
    // arriving.
    case StateKind::HeaderReceived: {
        SecretBytes m(32);
        rng.fill(m.span());
        mlkem::FirstHalf first = mlkem::encapsulate1(m_header, m.view());
        // This side knows the epoch secret already here, long before the peer can compute it. It
        // is the only place where send returns a secret.
        out.secret = derive_epoch_secret(first.shared_secret.view());
        m_ct1 = std::move(first.ciphertext1);
        assign(m_es, first.state.view());
        m_sending = ErasureEncoder::for_message(m_ct1);
        m_kind = StateKind::Ct1Sampled;
        out.type = PayloadType::Ct1;
        out.chunk = m_sending->next_chunk();
        break;
    }
    // Whether or not the peer's key is complete, the first half is repeated until it is
    // acknowledged.
    case StateKind::Ct1Sampled:
    case StateKind::EkReceivedCt1Sampled:
        out.type = PayloadType::Ct1;
        out.chunk = m_sending->next_chunk();
        break;
    case StateKind::Ct2Sampled:
        out.type = PayloadType::Ct2;
        out.chunk = m_sending->next_chunk();
        break;
    }
    return out;
}

std::optional<EpochSecret> V1State::receive(const WireMessage &message)
{
    if (message.epoch > m_epoch) {
        // Only the side that has sent its second half may be one epoch behind. The chunk is not
        // looked at, because the peer has just become the one waiting for a header and has nothing
        // to send yet.
        if (m_kind == StateKind::Ct2Sampled && message.epoch == m_epoch + 1) {
            // The other side finished our ciphertext and starts the next epoch as receiver.
            m_kind = StateKind::KeysUnsampled;
            m_epoch += 1;
            m_sending.reset();
            return std::nullopt;
        }
        bad_message("post-quantum epoch not in valid range: " + std::to_string(message.epoch));
    }
    // A late message of a past epoch has nothing for this machine but is no error, as the caller
    // still needs its message key.
    if (message.epoch < m_epoch)
        return std::nullopt;

    const PayloadType type = message.type;
    switch (m_kind) {
    case StateKind::KeysUnsampled:
    case StateKind::HeaderReceived:
    case StateKind::Ct2Sampled:
        break;
    case StateKind::KeysSampled:
        // The peer can only produce ciphertext from a complete header with a valid MAC. Its first
        // chunk thus serves as an acknowledgement, and sending moves on to the encapsulation key.
        if (type == PayloadType::Ct1) {
            m_receiving = ErasureDecoder::for_length(mlkem::kCiphertext1Size);
            m_receiving->add_chunk(message.chunk);
            m_sending = ErasureEncoder::for_message(m_ek);
            // The encoder holds the key from here on, and HeaderSent has no stored field for it.
            m_ek.clear();
            m_kind = StateKind::HeaderSent;
        }
        break;
    case StateKind::HeaderSent:
        if (type == PayloadType::Ct1) {
            m_receiving->add_chunk(message.chunk);
            if (auto ct1 = m_receiving->message()) {
                // Not authenticated yet; the MAC that arrives with the second half covers it too.
                // The encoder goes on with the encapsulation key.
                m_ct1 = std::move(*ct1);
                m_receiving.reset();
                m_kind = StateKind::Ct1Received;
            }
        }
        break;
    case StateKind::Ct1Received:
        // The second half depends on the complete encapsulation key, so its arrival shows that
        // sending the key can stop. One chunk can never complete it, since the MAC alone is as
        // long as a chunk.
        if (type == PayloadType::Ct2) {
            m_receiving = ErasureDecoder::for_length(kCt2Message);
            m_receiving->add_chunk(message.chunk);
            m_sending.reset();
            m_kind = StateKind::EkSentCt1Received;
        }
        break;
    case StateKind::EkSentCt1Received:
        if (type == PayloadType::Ct2) {
            m_receiving->add_chunk(message.chunk);
            auto received = m_receiving->message();
            if (!received)
                break;
            const ByteView ct2 = ByteView(*received).first(mlkem::kCiphertext2Size);
            const ByteView mac = ByteView(*received).subspan(mlkem::kCiphertext2Size);
            const SecretBytes ss = mlkem::decapsulate(m_dk, m_ct1, ct2);
            // Has to come before the MAC check, because the sender updated its authenticator
            // before computing the MAC. If the check fails the authenticator has already moved on,
            // so the object must be discarded, as the caller does with its decoded copy.
            EpochSecret secret = derive_epoch_secret(ss.view());
            Bytes ct = m_ct1;
            ct.insert(ct.end(), ct2.begin(), ct2.end());
            if (!constant_time_equal(m_auth.ciphertext_mac(m_epoch, ct), mac))
                bad_message("post-quantum ciphertext MAC is invalid");
            // The roles swap: the side that generated the key in epoch 1 waits for a header in
            // epoch 2. The returned secret still carries the old epoch, as it was derived before
            // the increment.
            m_kind = StateKind::NoHeaderReceived;
            m_epoch += 1;
            m_dk.clear();
            m_ct1.clear();
            m_receiving = ErasureDecoder::for_length(kHeaderMessage);
            return secret;
        }
        break;
    case StateKind::NoHeaderReceived:
        if (type == PayloadType::Header) {
            m_receiving->add_chunk(message.chunk);
            auto received = m_receiving->message();
            if (!received)
                break;
            const ByteView header = ByteView(*received).first(mlkem::kHeaderSize);
            const ByteView mac = ByteView(*received).subspan(mlkem::kHeaderSize);
            // Checked before the header is stored or used, so encapsulation only works on a header
            // from a holder of the MAC key.
            if (!constant_time_equal(m_auth.header_mac(m_epoch, header), mac))
                bad_message("post-quantum header MAC is invalid");
            assign(m_header, header);
            m_receiving = ErasureDecoder::for_length(mlkem::kEncapsulationKeySize);
            m_kind = StateKind::HeaderReceived;
        }
        break;
    case StateKind::Ct1Sampled:
    // The two states differ only in whether the peer has confirmed the first half. Both collect
    // the same key with the same decoder, and an acknowledging message carries a key chunk as
    // well.
    case StateKind::Ct1Acknowledged: {
        const bool ack = type == PayloadType::EncapsulationKeyCt1Ack;
        if (type != PayloadType::EncapsulationKey && !ack)
            break;
        m_receiving->add_chunk(message.chunk);
        if (auto ek = m_receiving->message()) {
            // The key has no MAC of its own. It is bound to the header, whose MAC was verified
            // earlier.
            if (!mlkem::key_matches_header(*ek, m_header))
                bad_message("post-quantum encapsulation key does not match its header");
            m_ek = std::move(*ek);
            m_receiving.reset();
            // The second half may go out only when the key is complete and the first half
            // confirmed, in whichever order these come. A late chunk without an acknowledgement
            // still counts if the confirmation came before.
            if (ack || m_kind == StateKind::Ct1Acknowledged) {
                send_ct2();
            } else {
                // The key was the last thing to be compared with the header. The encapsulation
                // state, the key and the first half stay for send_ct2.
                m_header.clear();
                m_kind = StateKind::EkReceivedCt1Sampled;
            }
        } else if (ack && m_kind == StateKind::Ct1Sampled) {
            // Confirmed but the key is incomplete: stop sending the first half and wait for the
            // remaining chunks.
            m_sending.reset();
            m_kind = StateKind::Ct1Acknowledged;
        }
        break;
    }
    case StateKind::EkReceivedCt1Sampled:
        if (type == PayloadType::Ct1Ack || type == PayloadType::EncapsulationKeyCt1Ack)
            send_ct2();
        break;
    }
    return std::nullopt;
}

// Field 2 is the encoder's in states that send, so a decoder beside it takes 3. EkSentCt1Received
// has no encoder but uses 3 all the same, so the choice follows the state and not the presence of
// an encoder.
unsigned V1State::decoder_field() const
{
    switch (m_kind) {
    case StateKind::HeaderSent:
    case StateKind::EkSentCt1Received:
    case StateKind::Ct1Sampled:
        return 3;
    default:
        return 2;
    }
}

WipedBytes V1State::serialize() const
{
    // The inner "unchunked" message: epoch, authenticator, then this state's byte fields.
    ProtoWriter uc;
    uc.varint_if_nonzero(1, m_epoch);
    uc.bytes_field(2, m_auth.serialize());
    // Numbers follow the position in the list, from 3 up. An empty value is left out but still
    // uses up its number, so those after it keep theirs. The order in each case below must match
    // the slots that deserialize takes.
    const auto fields = [&](std::initializer_list<ByteView> values) {
        unsigned number = 3;
        for (ByteView v : values)
            uc.bytes_if_nonempty(number++, v);
    };
    switch (m_kind) {
    case StateKind::KeysSampled:
        fields({m_ek, m_dk});
        break;
    case StateKind::HeaderSent:
        fields({m_dk});
        break;
    case StateKind::Ct1Received:
    case StateKind::EkSentCt1Received:
        fields({m_dk, m_ct1});
        break;
    case StateKind::HeaderReceived:
        fields({m_header});
        break;
    case StateKind::Ct1Sampled:
    case StateKind::Ct1Acknowledged:
        fields({m_header, m_es, m_ct1});
        break;
    case StateKind::EkReceivedCt1Sampled:
        fields({m_es, m_ek, m_ct1});
        break;
    default:
        break;
    }

    ProtoWriter chunked;
    chunked.bytes_field(1, uc.bytes());
    if (m_sending)
        chunked.bytes_field(2, m_sending->serialize());
    if (m_receiving)
        chunked.bytes_field(decoder_field(), m_receiving->serialize());

    ProtoWriter out;
    // The state's kind is stored only as the number of the outer field, so the values of StateKind
    // are part of the stored format.
    out.bytes_field(static_cast<std::uint32_t>(m_kind), chunked.bytes());
    return std::move(out.bytes());
}

V1State V1State::deserialize(ByteView bytes)
{
    V1State s;
    ByteView chunked_bytes;
    bool found = false;
    {
        ProtoReader r(bytes);
        ProtoField f;
        while (r.next(f)) {
            // The bounds are those of StateKind and make the cast valid. If several states are
            // present, the last one counts.
            if (f.number >= 1 && f.number <= 11) {
                s.m_kind = static_cast<StateKind>(f.number);
                chunked_bytes = f.as_bytes();
                found = true;
            }
        }
    }
    if (!found)
        bad_state("post-quantum state missing");

    // The kind must be known before the inner fields are read, because it decides which coders are
    // expected and under which number the decoder is found.
    const StateKind k = s.m_kind;
    const bool sends = k == StateKind::KeysSampled || k == StateKind::HeaderSent
        || k == StateKind::Ct1Received || k == StateKind::Ct1Sampled
        || k == StateKind::EkReceivedCt1Sampled || k == StateKind::Ct2Sampled;
    const bool receives = k == StateKind::HeaderSent || k == StateKind::EkSentCt1Received
        || k == StateKind::NoHeaderReceived || k == StateKind::HeaderReceived
        || k == StateKind::Ct1Sampled || k == StateKind::Ct1Acknowledged;

    ByteView uc_bytes;
    bool has_uc = false;
    {
        ProtoReader r(chunked_bytes);
        ProtoField f;
        while (r.next(f)) {
            if (f.number == 1) {
                uc_bytes = f.as_bytes();
                has_uc = true;
            } else if (f.number == 2 && sends) {
                s.m_sending = ErasureEncoder::deserialize(f.as_bytes());
            } else if (receives && f.number == s.decoder_field()) {
                s.m_receiving = ErasureDecoder::deserialize(f.as_bytes());
            }
        }
    }
    // A coder the state relies on must be present, since send and receive use it without asking.
    if (!has_uc || (sends && !s.m_sending) || (receives && !s.m_receiving))
        bad_state("post-quantum state incomplete");

    std::array<WipedBytes, 3> extra;
    bool has_auth = false;
    // Set to 0, which no valid state has, so that a missing epoch field is noticed below.
    s.m_epoch = 0;
    {
        ProtoReader r(uc_bytes);
        ProtoField f;
        while (r.next(f)) {
            if (f.number == 1) {
                s.m_epoch = f.as_u64();
            } else if (f.number == 2) {
                s.m_auth = Authenticator::deserialize(f.as_bytes());
                has_auth = true;
            } else if (f.number >= 3 && f.number <= 5) {
                // Field 3 goes to slot 0, field 4 to slot 1 and field 5 to slot 2.
                extra[f.number - 3].assign(f.as_bytes().begin(), f.as_bytes().end());
            }
        }
    }
    if (!has_auth || s.m_epoch == 0)
        bad_state("post-quantum state epoch or authenticator");

    // Demands the exact size, which also catches a missing field, as its slot is empty. The KEM
    // functions thus get inputs of the length they expect.
    const auto take = [&](std::size_t slot, std::size_t size, auto &into) {
        if (extra[slot].size() != size)
            bad_state("post-quantum state field size");
        assign(into, extra[slot]);
    };
    switch (k) {
    case StateKind::KeysSampled:
        take(0, mlkem::kEncapsulationKeySize, s.m_ek);
        take(1, mlkem::kDecapsulationKeySize, s.m_dk);
        break;
    case StateKind::HeaderSent:
        take(0, mlkem::kDecapsulationKeySize, s.m_dk);
        break;
    case StateKind::Ct1Received:
    case StateKind::EkSentCt1Received:
        take(0, mlkem::kDecapsulationKeySize, s.m_dk);
        take(1, mlkem::kCiphertext1Size, s.m_ct1);
        break;
    case StateKind::HeaderReceived:
        take(0, mlkem::kHeaderSize, s.m_header);
        break;
    case StateKind::Ct1Sampled:
    case StateKind::Ct1Acknowledged:
        take(0, mlkem::kHeaderSize, s.m_header);
        take(1, mlkem::kEncapsStateSize, s.m_es);
        take(2, mlkem::kCiphertext1Size, s.m_ct1);
        break;
    case StateKind::EkReceivedCt1Sampled:
        take(0, mlkem::kEncapsStateSize, s.m_es);
        take(1, mlkem::kEncapsulationKeySize, s.m_ek);
        take(2, mlkem::kCiphertext1Size, s.m_ct1);
        break;
    default:
        break;
    }

    // Coders must be sized for the message this state sends or receives.
    std::size_t sent = 0, received = 0;
    switch (k) {
    case StateKind::KeysSampled:
        sent = kHeaderMessage;
        break;
    case StateKind::HeaderSent:
        sent = mlkem::kEncapsulationKeySize;
        received = mlkem::kCiphertext1Size;
        break;
    case StateKind::Ct1Received:
        sent = mlkem::kEncapsulationKeySize;
        break;
    case StateKind::EkSentCt1Received:
        received = kCt2Message;
        break;
    case StateKind::NoHeaderReceived:
        received = kHeaderMessage;
        break;
    case StateKind::HeaderReceived:
    case StateKind::Ct1Acknowledged:
        received = mlkem::kEncapsulationKeySize;
        break;
    case StateKind::Ct1Sampled:
        sent = mlkem::kCiphertext1Size;
        received = mlkem::kEncapsulationKeySize;
        break;
    case StateKind::EkReceivedCt1Sampled:
        sent = mlkem::kCiphertext1Size;
        break;
    case StateKind::Ct2Sampled:
        sent = kCt2Message;
        break;
    default:
        break;
    }
    // The coders count 16-bit symbols, hence half the size in bytes: an encapsulation key of 1152
    // bytes has to give 576. A decoder of another size would finish with a message too short or
    // too long for the fixed splits in receive.
    if (s.m_sending && s.m_sending->stored_values() != sent / 2)
        bad_state("post-quantum encoder size");
    if (s.m_receiving && s.m_receiving->symbols_needed() != received / 2)
        bad_state("post-quantum decoder size");
    return s;
}

} // namespace sigproto::detail::spqr
