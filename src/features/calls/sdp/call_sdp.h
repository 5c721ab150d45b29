#pragma once

// The rules every session description of a one-to-one call obeys: Opus at a fixed constant bit
// rate plus telephone events in audio, fingerprints on every active section, and, when only
// relays are allowed, relay candidates that do not reveal the local address. Pure text functions.

#include <string>
#include <string_view>

namespace calls {

class CallSdp
{
public:
    // Longer descriptions, or ones with a longer line, are refused by harden and check alike.
    static constexpr std::size_t kMaxSize = 131072;
    static constexpr std::size_t kMaxLine = 8192;

    // Rewrites a description (the peer's before it is applied, the local one before it is set and
    // when it is sent); the result ends every line with CR LF. Fails only past the bounds above.
    static std::string harden(std::string_view sdp, bool relayOnly);
    // Refuses a peer's description with a CallFailure naming the first broken rule.
    static void check(std::string_view sdp, bool relayOnly);
    static bool hasVideo(std::string_view sdp);
};

} // namespace calls
