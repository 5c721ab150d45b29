/*
 * Plain line-by-line work on session descriptions: it turns webrtcbin's object into text, picks
 * candidate lines out of such text, puts them back, and lists the media sections. The functions
 * share no state and leave their input unchanged. Candidate lines are collected without line ends
 * and get them again on insertion.
 */
#include "features/calls/media/webrtcbin_descriptions.h"

#include <gst/sdp/sdp.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>
#include <sstream>

namespace calls::gst {

std::string sdpText(const GstWebRTCSessionDescription *description)
{
    if (!description || !description->sdp)
        return {};
    gchar *text = gst_sdp_message_as_text(description->sdp);
    std::string result = text ? text : "";
    g_free(text);
    return result;
}

std::vector<std::string> relayCandidates(const std::string &sdp)
{
    return candidateLines(sdp, true);
}

std::vector<std::string> candidateLines(const std::string &sdp, bool relayOnly)
{
    std::vector<std::string> lines;
    std::istringstream in(sdp);
    std::string line;
    while (std::getline(in, line) && lines.size() < 32) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.rfind("a=candidate:", 0) == 0
            && (!relayOnly || line.find(" typ relay") != std::string::npos))
            lines.push_back(line);
    }
    return lines;
}

std::string withCandidates(const std::string &sdp, const std::vector<std::string> &candidates)
{
    if (candidates.empty() || sdp.find("a=candidate:") != std::string::npos)
        return sdp;
    const auto first = sdp.find("\nm=");
    if (first == std::string::npos)
        return sdp;
    const auto second = sdp.find("\nm=", first + 1);
    std::string block;
    for (const auto &candidate : candidates)
        block += candidate + "\r\n";
    std::string result = sdp;
    // In "v=0\r\nm=a\r\nm=v\r\n" the second "\nm=" is at 9, so the block goes in at 10, the end of
    // the first section. With one section it is appended, which relies on the text ending in a
    // line break.
    result.insert(second == std::string::npos ? result.size() : second + 1, block);
    return result;
}

std::vector<MediaSection> mediaSections(const std::string &sdp)
{
    std::vector<MediaSection> sections;
    std::istringstream in(sdp);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.rfind("m=", 0) == 0) {
            if (sections.size() == 64)
                break;
            MediaSection section;
            std::istringstream fields(line.substr(2));
            std::string port;
            std::string protocol;
            fields >> section.kind >> port >> protocol;
            unsigned payload = 0;
            // Reading stops at the first field that is not a number: "m=audio 9 RTP/SAVPF 111 0"
            // gives 111 and 0, while a data channel's format name gives none.
            while (section.payloads.size() < 32 && fields >> payload)
                section.payloads.push_back(payload);
            sections.push_back(std::move(section));
        } else if (!sections.empty() && line.rfind("a=mid:", 0) == 0) {
            sections.back().mid = line.substr(6);
        } else if (!sections.empty() && line.rfind("a=ssrc:", 0) == 0
            && sections.back().ssrcs.size() < 8) {
            try {
                // stoul stops at the space after the number; a line with no number there, or one
                // out of its range, is skipped.
                sections.back().ssrcs.push_back(unsigned(std::stoul(line.substr(7))));
            } catch (const std::exception &) { }
        }
    }
    return sections;
}

} // namespace calls::gst
