#pragma once

// Session-description text as webrtcbin hands it out, shared by the one-to-one and the group
// media: later descriptions of a connection carry no candidates, so the first gathering's relay
// candidates are kept and put back.

#include <string>
#include <vector>

typedef struct _GstWebRTCSessionDescription GstWebRTCSessionDescription;

namespace calls::gst {

std::string sdpText(const GstWebRTCSessionDescription *description);
// The relay candidate lines of a description, at most 32.
std::vector<std::string> relayCandidates(const std::string &sdp);
// Every candidate line, or the relay ones only, at most 32.
std::vector<std::string> candidateLines(const std::string &sdp, bool relayOnly);
// Puts candidates into the first media section (the bundle transport) of a description that has
// none.
std::string withCandidates(const std::string &sdp, const std::vector<std::string> &candidates);

struct MediaSection
{
    std::string kind; // "audio", "video", ...
    std::string mid; // empty when the section has none
    std::vector<unsigned> payloads; // of the m= line, at most 32
    std::vector<unsigned> ssrcs; // of its a=ssrc lines, at most 8
};
// The media sections of a description in order, at most 64.
std::vector<MediaSection> mediaSections(const std::string &sdp);

} // namespace calls::gst
