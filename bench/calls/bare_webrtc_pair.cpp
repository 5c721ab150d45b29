#include "bare_webrtc_pair.h"

#include "cpu_measure.h"

#include <agent.h>
#include <atomic>
#include <chrono>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

struct Peer
{
    GstElement *webrtc = nullptr;
    std::atomic<long long> frames = 0;
};

GstPadProbeReturn countFrame(GstPad *, GstPadProbeInfo *, gpointer data)
{
    static_cast<Peer *>(data)->frames++;
    return GST_PAD_PROBE_OK;
}

void padAdded(GstElement *, GstPad *pad, gpointer data)
{
    auto *peer = static_cast<Peer *>(data);
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC)
        return;
    auto *pipeline = GST_ELEMENT(gst_element_get_parent(peer->webrtc));
    auto *bin = gst_parse_bin_from_description(
        "queue ! rtpopusdepay ! opusdec name=dec ! audioconvert ! fakesink sync=true async=false",
        TRUE, nullptr);
    gst_bin_add(GST_BIN(pipeline), bin);
    auto *decoder = gst_bin_get_by_name(GST_BIN(bin), "dec");
    auto *src = gst_element_get_static_pad(decoder, "src");
    gst_pad_add_probe(src, GST_PAD_PROBE_TYPE_BUFFER, countFrame, peer, nullptr);
    gst_object_unref(src);
    gst_object_unref(decoder);
    gst_element_sync_state_with_parent(bin);
    auto *sink = gst_element_get_static_pad(bin, "sink");
    gst_pad_link(pad, sink);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
}

Peer *makePeer(GstElement *pipeline, const std::string &turnUri)
{
    auto *peer = new Peer;
    auto *bin = gst_parse_bin_from_description(
        "audiotestsrc is-live=true freq=440 volume=0.5 ! audioconvert ! audioresample ! volume ! "
        "level ! audioconvert ! opusenc bitrate-type=cbr bitrate=32000 inband-fec=true ! "
        "rtpopuspay pt=111 ! capsfilter caps=\"application/x-rtp,media=audio,encoding-name=OPUS,"
        "payload=111,clock-rate=48000,encoding-params=(string)2\"",
        TRUE, nullptr);
    peer->webrtc = gst_element_factory_make("webrtcbin", nullptr);
    g_object_set(peer->webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE,
        "ice-transport-policy", GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY, nullptr);
    gboolean added = FALSE;
    g_signal_emit_by_name(peer->webrtc, "add-turn-server", turnUri.c_str(), &added);
    gst_bin_add_many(GST_BIN(pipeline), bin, peer->webrtc, nullptr);
    gst_element_link_pads(bin, "src", peer->webrtc, "sink_%u");
    GObject *ice = nullptr;
    g_object_get(peer->webrtc, "ice-agent", &ice, nullptr);
    g_object_set(ice, "ice-tcp", FALSE, nullptr);
    NiceAgent *agent = nullptr;
    g_object_get(ice, "agent", &agent, nullptr);
    NiceAddress address;
    nice_address_init(&address);
    nice_address_set_from_string(&address, "127.0.0.1");
    nice_agent_add_local_address(agent, &address);
    g_object_unref(agent);
    g_object_unref(ice);
    g_signal_connect(peer->webrtc, "pad-added", G_CALLBACK(padAdded), peer);
    return peer;
}

GstWebRTCSessionDescription *described(GstElement *webrtc, const char *action, const char *field)
{
    auto *promise = gst_promise_new();
    g_signal_emit_by_name(webrtc, action, nullptr, promise);
    gst_promise_wait(promise);
    GstWebRTCSessionDescription *description = nullptr;
    if (const auto *reply = gst_promise_get_reply(promise))
        gst_structure_get(reply, field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &description, nullptr);
    gst_promise_unref(promise);
    return description;
}

void set(GstElement *webrtc, const char *action, GstWebRTCSessionDescription *description)
{
    auto *promise = gst_promise_new();
    g_signal_emit_by_name(webrtc, action, description, promise);
    gst_promise_wait(promise);
    gst_promise_unref(promise);
}

// Waits (at most 6 s, as the call does) for gathering and gives the description with candidates.
GstWebRTCSessionDescription *gathered(GstElement *webrtc)
{
    const auto deadline = Clock::now() + std::chrono::seconds(6);
    GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
    while (Clock::now() < deadline) {
        g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
        if (state == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    GstWebRTCSessionDescription *description = nullptr;
    g_object_get(webrtc, "local-description", &description, nullptr);
    return description;
}

} // namespace

BareCall runBareCall(const std::string &turnUri, double measureSeconds)
{
    BareCall result;
    auto *pipeline = gst_pipeline_new(nullptr);
    auto *caller = makePeer(pipeline, turnUri);
    auto *callee = makePeer(pipeline, turnUri);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);

    auto *offer = described(caller->webrtc, "create-offer", "offer");
    set(caller->webrtc, "set-local-description", offer);
    gst_webrtc_session_description_free(offer);
    offer = gathered(caller->webrtc);

    const auto accepted = Clock::now();
    set(callee->webrtc, "set-remote-description", offer);
    gst_webrtc_session_description_free(offer);
    auto *answer = described(callee->webrtc, "create-answer", "answer");
    set(callee->webrtc, "set-local-description", answer);
    gst_webrtc_session_description_free(answer);
    answer = gathered(callee->webrtc);
    set(caller->webrtc, "set-remote-description", answer);
    gst_webrtc_session_description_free(answer);

    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline && (caller->frames == 0 || callee->frames == 0))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (caller->frames > 0 && callee->frames > 0) {
        result.acceptToAudioMs
            = std::chrono::duration<double, std::milli>(Clock::now() - accepted).count();
        const double cpuBefore = cpuSeconds();
        const auto wallBefore = Clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(measureSeconds));
        const double wall = std::chrono::duration<double>(Clock::now() - wallBefore).count();
        result.cpuPercent = 100.0 * (cpuSeconds() - cpuBefore) / wall;
    }
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    delete caller;
    delete callee;
    return result;
}
