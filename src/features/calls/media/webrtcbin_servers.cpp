/*
 * Turns a call's configured server list into the URI strings webrtcbin takes. One pass over the
 * servers and their URLs sorts them by scheme: TURN entries are collected in order with their
 * credentials written in, and the first STUN entry fills the single slot.
 */
#include "features/calls/media/webrtcbin_servers.h"

#include <QByteArray>
#include <QUrl>

namespace calls {

namespace {

std::string encoded(const std::string &text)
{
    return QUrl::toPercentEncoding(QByteArray::fromStdString(text)).toStdString();
}

bool startsWith(const std::string &text, std::string_view prefix)
{
    // compare clamps to the text's length, so a text shorter than the prefix simply compares
    // unequal.
    return text.compare(0, prefix.size(), prefix) == 0;
}

} // namespace

WebRtcBinServers webRtcBinServers(const std::vector<IceServerConfig> &servers)
{
    WebRtcBinServers result;
    const size_t serverCount = std::min<size_t>(servers.size(), 16);
    for (size_t i = 0; i < serverCount; ++i) {
        const auto &server = servers[i];
        const size_t urlCount = std::min<size_t>(server.urls.size(), 8);
        for (size_t j = 0; j < urlCount; ++j) {
            const auto &url = server.urls[j];
            // No blanks or '@' in a host part: such a URL would smuggle another authority in.
            if (url.find_first_of(" \t\r\n@/") != std::string::npos)
                continue;
            if (startsWith(url, "turn:") || startsWith(url, "turns:")) {
                const auto colon = url.find(':');
                result.turn.push_back(url.substr(0, colon) + "://" + encoded(server.username) + ":"
                    + encoded(server.credential) + "@" + url.substr(colon + 1));
            } else if (startsWith(url, "stun:") && result.stun.empty()) {
                result.stun = "stun://" + url.substr(5);
            }
        }
    }
    return result;
}

} // namespace calls
