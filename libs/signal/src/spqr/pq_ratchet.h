// The post-quantum ratchet as the session uses it: an opaque stored state (empty for sessions
// made without it), a message to attach to every Signal message, and a key that salts the
// message keys.
#pragma once

#include "spqr/chain.h"

#include <optional>
#include <sigproto/bytes.h>
#include <sigproto/rng.h>

namespace sigproto::detail::spqr {

enum class Version : std::uint8_t { V0 = 0, V1 = 1 };

// Version 1 with version 1 as the minimum and the default chain limits. States hold keys, so
// they live in wiping buffers.
WipedBytes initial_state(Direction direction, ByteView auth_key);

struct SendResult
{
    WipedBytes state;
    Bytes message; // empty for a version 0 state
    std::optional<SecretBytes> key;
};

struct ReceiveResult
{
    WipedBytes state;
    std::optional<SecretBytes> key;
};

// Throw InvalidSessionStructure for a state that does not decode and InvalidMessage for a
// message that is refused; the state passed in stays as it was.
SendResult send(ByteView state, Rng &rng);
ReceiveResult receive(ByteView state, ByteView message);

// What a stored state holds, for tests and tools: version, the state's kind and epoch (V1).
struct StateSummary
{
    Version version = Version::V0;
    bool negotiating = false;
    int kind = 0;
    std::uint64_t epoch = 0;
};
StateSummary summarize(ByteView state);
// Decoded and encoded again; equal to the input for every state this library or a faithful
// peer writes.
WipedBytes reencode(ByteView state);

} // namespace sigproto::detail::spqr
