// Version negotiation, the chain around the version 1 state machine, and the stored form
// (PqRatchetState: negotiation = 1, chain = 2, v1 = 3).
#include "spqr/pq_ratchet.h"

#include "protocol/proto.h"
#include "spqr/v1_states.h"

#include <sigproto/errors.h>

namespace sigproto::detail::spqr {
namespace {

// Wraps two machines, the version 1 state machine that agrees on epoch secrets and the chain that
// turns them into message keys, into functions from stored state to new stored state. Each call
// decodes the state into a local Stored, advances it and encodes the result, so an exception
// leaves the caller's bytes as they were. The state machine runs first, a secret it yields goes
// into the chain, and the message key is then taken from the chain epoch before the message's own.
// The negotiation part holds what is needed to start the chain, and goes once a version 1 message
// has been accepted.
[[noreturn]] void bad_state(const char *why)
{
    throw Error(ErrorCode::InvalidSessionStructure, why);
}

struct Negotiation
{
    WipedBytes auth_key;
    Direction direction = Direction::AliceToBob;
    Version min_version = Version::V0;
    // Presence matters apart from the values: without it start_chain refuses, while a present set
    // of zeros means the default limits.
    std::optional<ChainParams> chain_params;

    WipedBytes serialize() const
    {
        ProtoWriter w;
        w.bytes_if_nonempty(1, auth_key);
        w.varint_if_nonzero(2, static_cast<std::uint64_t>(direction));
        w.varint_if_nonzero(3, static_cast<std::uint64_t>(min_version));
        if (chain_params)
            w.bytes_field(4, chain_params->serialize());
        return std::move(w.bytes());
    }

    static Negotiation deserialize(ByteView bytes)
    {
        Negotiation n;
        ProtoReader r(bytes);
        ProtoField f;
        while (r.next(f)) {
            switch (f.number) {
            case 1:
                n.auth_key.assign(f.as_bytes().begin(), f.as_bytes().end());
                break;
            case 2:
                // Checked before the cast, so that the enum can only hold one of its two named
                // values. The minimum version below is treated alike.
                if (f.as_u64() > 1)
                    bad_state("post-quantum direction");
                n.direction = static_cast<Direction>(f.as_u64());
                break;
            case 3:
                if (f.as_u64() > 1)
                    bad_state("post-quantum minimum version");
                n.min_version = static_cast<Version>(f.as_u64());
                break;
            case 4:
                n.chain_params = ChainParams::deserialize(f.as_bytes());
                break;
            default:
                break;
            }
        }
        return n;
    }

    // Leaves the negotiation in place. A sender can therefore start its chain and still hold the
    // minimum version for judging the peer's first answer.
    Chain start_chain() const
    {
        if (!chain_params)
            bad_state("post-quantum chain not available");
        return Chain(auth_key, direction, *chain_params);
    }
};

// The parts of a stored state. The v1 part decides the version: without it the state counts as
// version 0, and an empty state has none of the three.
struct Stored
{
    std::optional<Negotiation> negotiation;
    std::optional<Chain> chain;
    std::optional<V1State> v1;

    static Stored decode(ByteView bytes)
    {
        Stored s;
        ProtoReader r(bytes);
        ProtoField f;
        // If a field occurs more than once the last one wins, and unknown fields are dropped, so
        // they do not survive encode.
        while (r.next(f)) {
            if (f.number == 1)
                s.negotiation = Negotiation::deserialize(f.as_bytes());
            else if (f.number == 2)
                s.chain = Chain::deserialize(f.as_bytes());
            else if (f.number == 3)
                s.v1 = V1State::deserialize(f.as_bytes());
        }
        return s;
    }

    WipedBytes encode() const
    {
        ProtoWriter w;
        if (negotiation)
            w.bytes_field(1, negotiation->serialize());
        if (chain)
            w.bytes_field(2, chain->serialize());
        if (v1)
            w.bytes_field(3, v1->serialize());
        return std::move(w.bytes());
    }
};

// Malformed protobuf inside a state is reported as a bad session structure, which keeps it apart
// from a bad message. Other errors pass through unchanged.
Stored decode_state(ByteView bytes)
{
    try {
        return Stored::decode(bytes);
    } catch (const Error &e) {
        if (e.code() == ErrorCode::InvalidProtobufEncoding)
            throw Error(ErrorCode::InvalidSessionStructure, e.what());
        throw;
    }
}

} // namespace

// Both peers must pass the same auth_key, or their header MACs will not match. The chain is left
// out here and started by the first send or accepted receive.
WipedBytes initial_state(Direction direction, ByteView auth_key)
{
    Stored s;
    Negotiation n;
    n.auth_key.assign(auth_key.begin(), auth_key.end());
    n.direction = direction;
    n.min_version = Version::V1;
    n.chain_params = ChainParams {};
    s.negotiation = std::move(n);
    // The AliceToBob side begins by generating a key pair; the other side begins by waiting for
    // its header.
    s.v1 = direction == Direction::AliceToBob ? V1State::initiator(auth_key)
                                              : V1State::responder(auth_key);
    return s.encode();
}

SendResult send(ByteView state, Rng &rng)
{
    Stored s = decode_state(state);
    if (!s.v1)
        return {};

    V1State::Sent sent = s.v1->send(rng);
    if (!s.chain) {
        if (!s.negotiation)
            bad_state("post-quantum chain not available");
        // With a minimum of version 0 the peer may not speak version 1 at all, so no chain is
        // started and no key returned until receive has accepted a version 1 message.
        if (s.negotiation->min_version > Version::V0)
            s.chain = s.negotiation->start_chain();
    }
    WireMessage message;
    message.epoch = sent.epoch;
    message.type = sent.type;
    message.chunk = sent.chunk;
    SendResult out;
    if (s.chain) {
        if (sent.secret)
            s.chain->add_epoch(sent.secret->epoch, sent.secret->secret.view());
        // Uses the keys of the epoch before, because the secret of the current epoch is still
        // being agreed and the peer may not have it. In epoch 1 that is chain epoch 0, which rests
        // on the authentication key alone.
        auto [index, key] = s.chain->send_key(sent.epoch - 1);
        message.index = index;
        out.key = std::move(key);
    }
    out.message = message.serialize();
    out.state = s.encode();
    return out;
}

ReceiveResult receive(ByteView state, ByteView message)
{
    Stored s = decode_state(state);
    const Version state_version = s.v1 ? Version::V1 : Version::V0;
    if (!message.empty() && message[0] != static_cast<std::uint8_t>(Version::V1)) {
        // Passing over a version we do not speak would leave the message keys unsalted: anyone
        // who knows only the classical chain could then write messages we accept.
        if (s.v1)
            throw Error(ErrorCode::InvalidMessage, "post-quantum version not spoken");
        return {WipedBytes(state.begin(), state.end()), std::nullopt}; // no ratchet to protect
    }
    const Version message_version = message.empty() ? Version::V0 : Version::V1;
    // Reached by an empty message to a version 1 state. It is refused if the negotiation is over
    // or its minimum is version 1, as initial_state sets it.
    if (message_version < state_version) {
        if (!s.negotiation)
            throw Error(ErrorCode::InvalidMessage, "post-quantum version mismatch");
        if (message_version < s.negotiation->min_version)
            throw Error(ErrorCode::InvalidMessage, "post-quantum minimum version not met");
        // The returned state is empty, so later calls treat the session as version 0 and send
        // attaches nothing.
        return {}; // negotiated down to no post-quantum ratchet
    }
    if (!s.v1)
        return {};

    const WireMessage m = WireMessage::deserialize(message);
    // Older epochs pass through here without an error and without a secret, as a late message
    // still needs its key from the chain below.
    std::optional<EpochSecret> secret = s.v1->receive(m);
    if (!s.chain) {
        if (!s.negotiation)
            bad_state("post-quantum chain not available");
        s.chain = s.negotiation->start_chain();
    }
    // The state machine hands out each secret once and moves on, so it has to enter the chain in
    // this same call.
    if (secret)
        s.chain->add_epoch(secret->epoch, secret->secret.view());
    ReceiveResult out;
    // Epoch 1 with index 0 is accepted without a key; a sender that has not started its chain
    // takes no index from it.
    if (!(m.epoch == 1 && m.index == 0))
        out.key = s.chain->recv_key(m.epoch - 1, m.index);
    // From here on an empty message is refused outright, so a session that has used version 1
    // cannot fall back. The chain exists by now and no longer needs these values.
    s.negotiation.reset();
    out.state = s.encode();
    return out;
}

// For a state without a v1 part, kind and epoch stay 0.
StateSummary summarize(ByteView state)
{
    const Stored s = decode_state(state);
    StateSummary out;
    out.negotiating = s.negotiation.has_value();
    if (s.v1) {
        out.version = Version::V1;
        out.kind = static_cast<int>(s.v1->kind());
        out.epoch = s.v1->epoch();
    }
    return out;
}

WipedBytes reencode(ByteView state)
{
    return decode_state(state).encode();
}

} // namespace sigproto::detail::spqr
