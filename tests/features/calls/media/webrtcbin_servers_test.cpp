// The ICE servers as webrtcbin takes them: credentials with URL delimiters in them must reach the
// relay intact (webrtcbin refuses or misreads them unescaped), and nothing but TURN and one STUN
// server is passed on.
#include "features/calls/media/webrtcbin_servers.h"

#include <gtest/gtest.h>

namespace calls {
namespace {

TEST(WebRtcBinServersTest, ConvertsRelaysAndOneStunServer)
{
    const struct
    {
        const char *name;
        std::vector<IceServerConfig> servers;
        WebRtcBinServers expected;
    } cases[] = {
        {"time-limited credential",
            {{{"turn:127.0.0.1:3478?transport=udp"}, "1797257582:alice", "KvT8/a+b=="}},
            {"", {"turn://1797257582%3Aalice:KvT8%2Fa%2Bb%3D%3D@127.0.0.1:3478?transport=udp"}}},
        {"tls relay and stun in one entry",
            {{{"stun:stun.example:3478", "turns:relay.example:5349?transport=tcp"}, "u", "p"}},
            {"stun://stun.example:3478", {"turns://u:p@relay.example:5349?transport=tcp"}}},
        {"only the first stun server",
            {{{"stun:a:1"}, "", ""}, {{"stun:b:2", "turn:c:3"}, "x y", "@"}},
            {"stun://a:1", {"turn://x%20y:%40@c:3"}}},
        {"other schemes and smuggled authorities dropped",
            {{{"http://relay", "turn:evil@host:1", "turn:host:1/path", "TURN:host:2"}, "u", "p"}},
            {}},
        {"empty", {}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(webRtcBinServers(c.servers), c.expected);
    }
}

TEST(WebRtcBinServersTest, ReadsABoundedNumberOfServers)
{
    std::vector<IceServerConfig> servers(100, IceServerConfig {{}, "u", "p"});
    for (auto &server : servers)
        server.urls.assign(50, "turn:h:1");
    EXPECT_EQ(webRtcBinServers(servers).turn.size(), 16u * 8u);
}

} // namespace
} // namespace calls
