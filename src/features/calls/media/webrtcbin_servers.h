#pragma once

// A call's ICE servers in webrtcbin's form: TURN URIs with the credentials percent-encoded into
// them (time-limited user names carry ':' and the MAC '/', '+' and '='), and its one STUN server.

#include "features/calls/gateway/calls_gateway.h"

#include <string>
#include <vector>

namespace calls {

struct WebRtcBinServers
{
    std::string stun; // "stun://host:port"; empty: none
    std::vector<std::string> turn; // "turn(s)://user:pass@host:port[?transport=...]"

    bool operator==(const WebRtcBinServers &) const = default;
};

// Skips URLs of other schemes and every STUN URL after the first (webrtcbin holds one); reads at
// most 16 servers of 8 URLs each.
WebRtcBinServers webRtcBinServers(const std::vector<IceServerConfig> &servers);

} // namespace calls
