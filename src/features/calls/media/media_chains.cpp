/*
 * Builds the sending side of a call's media up to the point where a transport or gate takes over.
 * The microphone chain is put straight into the caller's bin, with its echo probe in the bin that
 * plays remote sound. The camera chain comes back as a bin of its own, where a tee feeds both the
 * outgoing pad and a preview appsink read through a FrameRelay. The encoder settings favour low
 * delay and a steady bit rate.
 */
#include "features/calls/media/media_chains.h"

#include "features/calls/media/gst_support.h"
#include "features/calls/media/gst_video_stream.h"
#include "features/calls/media/media_elements.h"
#include "features/calls/media/media_sources.h"

#include <atomic>

namespace calls::gst {

namespace {

constexpr const char *kCameraCaps = "video/x-raw,width=640,height=360,framerate=20/1";
constexpr const char *kTestCameraCaps = "video/x-raw,width=320,height=180,framerate=15/1";

} // namespace

// Apart from echoProbe, the chain's pointers are borrowed from bin. Use them only after a true
// result, since a missing element makes addAndLink free the others.
bool addMicrophone(
    GstBin *bin, GstBin *echoBin, const std::string &deviceId, MicrophoneChain &chain)
{
    auto *source = microphone(deviceId);
    chain.source = source;
    GstElement *dsp = nullptr;
    {
        // The echo canceller finds its probe by name when it starts, so the probe joins the
        // pipeline now, unlinked, and a playback path later.
        static std::atomic<int> probes = 0;
        // The counter covers the whole process, so probes of successive or parallel calls get
        // different names, such as vesk-echo-1 and vesk-echo-2, and a canceller can't pick up
        // another call's probe.
        const auto name = "vesk-echo-" + std::to_string(++probes);
        chain.echoProbe = make("webrtcechoprobe", name.c_str());
        dsp = make("webrtcdsp");
        if (chain.echoProbe && dsp) {
            gst_bin_add(echoBin, chain.echoProbe);
            // The bin took over the floating reference; this extra one belongs to the chain, and
            // its holder must release it.
            gst_object_ref(chain.echoProbe);
            g_object_set(dsp, "probe", name.c_str(), "echo-cancel", TRUE, "noise-suppression", TRUE,
                "gain-control", TRUE, "high-pass-filter", FALSE, nullptr);
        } else {
            // One is useless without the other, so whichever was made is freed and the microphone
            // runs without echo cancelling.
            for (auto *element : {dsp, chain.echoProbe})
                if (element)
                    gst_object_unref(gst_object_ref_sink(element));
            dsp = nullptr;
            chain.echoProbe = nullptr;
        }
    }
    chain.volume = make("volume");
    chain.level = make("level");
    chain.encoder = make("opusenc");
    // The interval is in nanoseconds: 100 ms is 100000000. The cast matters because g_object_set
    // is variadic and reads a full 64-bit value here.
    if (chain.level)
        g_object_set(
            chain.level, "interval", guint64(100 * GST_MSECOND), "post-messages", TRUE, nullptr);
    if (chain.encoder) {
        gst_util_set_object_arg(G_OBJECT(chain.encoder), "bitrate-type", "cbr");
        g_object_set(chain.encoder, "bitrate", 32000, "dtx", FALSE, "inband-fec", TRUE, nullptr);
    }
    // webrtcdsp accepts only certain sample rates, so the resampler is pinned to 48000 ahead of
    // it. The level sits after the volume and therefore reads silence while muted.
    return !dsp ? addAndLink(bin,
               {source, make("audioconvert"), make("audioresample"), chain.volume, chain.level,
                   make("audioconvert"), chain.encoder})
                : addAndLink(bin,
                    {source, make("audioconvert"), make("audioresample"),
                        capsFilter("audio/x-raw,rate=48000"), dsp, chain.volume, chain.level,
                        make("audioconvert"), chain.encoder});
}

CameraChain cameraChain(const std::string &deviceId)
{
    CameraChain chain;
    auto *source = camera(deviceId, &chain.facingMode);
    if (!source)
        return chain;
    const bool test = MediaSources::current().testSources;
    auto *bin = gst_bin_new(nullptr);
    auto *tee = make("tee");
    auto *sendQueue = make("queue");
    auto *previewQueue = make("queue");
    auto *previewSink = make("appsink");
    // A leaky preview queue drops old frames when the screen is slow; a full blocking one would
    // stall the tee and with it the video being sent.
    if (previewQueue)
        gst_util_set_object_arg(G_OBJECT(previewQueue), "leaky", "downstream");
    const bool built = addAndLink(GST_BIN(bin),
                           {source, make("videoconvert"), make("videoscale"), make("videorate"),
                               capsFilter(test ? kTestCameraCaps : kCameraCaps), tee, sendQueue})
        && addAndLink(GST_BIN(bin),
            {previewQueue, make("videoconvert"), capsFilter("video/x-raw,format=RGBx"),
                previewSink})
        && gst_element_link(tee, previewQueue);
    if (!built) {
        gst_object_unref(gst_object_ref_sink(bin));
        return chain;
    }
    auto *queueSrc = gst_element_get_static_pad(sendQueue, "src");
    // The ghost pad exposes the send queue's output outside the bin and keeps its own reference to
    // it, so the one taken above is released.
    gst_element_add_pad(bin, gst_ghost_pad_new("src", queueSrc));
    gst_object_unref(queueSrc);
    chain.preview = std::make_shared<FrameRelay>();
    FrameRelay::attach(chain.preview, previewSink);
    // Set last, so a non-null bin means the whole chain, preview included, was built.
    chain.bin = bin;
    return chain;
}

void configureVp8Encoder(GstElement *encoder)
{
    if (!encoder)
        return;
    // A deadline of 1 microsecond per frame makes the encoder choose speed over quality. At the
    // camera's 20 frames a second, 600 frames put unrequested key frames up to 30 seconds apart.
    g_object_set(encoder, "deadline", gint64(1), "cpu-used", 8, "target-bitrate", 600000,
        "keyframe-max-dist", 600, nullptr);
    gst_util_set_object_arg(G_OBJECT(encoder), "end-usage", "cbr");
}

} // namespace calls::gst
