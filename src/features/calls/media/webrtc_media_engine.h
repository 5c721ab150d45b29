#pragma once

// Inside the one-to-one media: the elements it adds to its peer's pipeline and what streaming
// threads write, shared by its files. Not for use elsewhere.

#include "features/calls/media/gst_support.h"
#include "features/calls/media/gst_video_stream.h"
#include "features/calls/media/media_chains.h"
#include "features/calls/media/media_elements.h"
#include "features/calls/media/webrtc_media.h"

#include <QLoggingCategory>
#include <QPointer>
#include <atomic>
#include <cmath>
#include <mutex>

Q_DECLARE_LOGGING_CATEGORY(lcCallMedia)

namespace calls {

namespace webrtc_media {

using namespace std::chrono_literals;

// An engine step answers within milliseconds; this only bounds a wedged engine.
inline constexpr auto kEngineLimit = 10s;
inline constexpr auto kOutputLimit = 2s;
inline constexpr int kOpusPayload = 111;
// The peer's sending section answers ours with its own payload type, so the receive-only section
// and a first camera use the same one. A camera added beside a receive-only section takes
// another: bundled sections must not repeat one, or a later offer fails caps negotiation.
inline constexpr int kVideoPayload = 96;
inline constexpr int kSecondVideoPayload = 98;
inline constexpr const char *kOpusCaps
    = "application/x-rtp,media=audio,encoding-name=OPUS,payload=111,"
      "clock-rate=48000,encoding-params=(string)2";

inline std::string videoCaps(int payload)
{
    return "application/x-rtp,media=video,encoding-name=VP8,payload=" + std::to_string(payload)
        + ",clock-rate=90000";
}

[[noreturn]] inline void throwClosed()
{
    throw std::runtime_error("call media closed");
}

inline double linearLevel(const GstStructure *structure)
{
    const GValue *value = gst_structure_get_value(structure, "rms");
    // The level element still posts a GValueArray, whose type macro is deprecated.
    static const GType arrayType = g_type_from_name("GValueArray");
    if (!value || !arrayType || G_VALUE_TYPE(value) != arrayType)
        return 0.0;
    const auto *array = static_cast<const GValueArray *>(g_value_get_boxed(value));
    if (!array || array->n_values == 0)
        return 0.0;
    double level = 0.0;
    for (guint i = 0; i < array->n_values && i < 8; ++i) {
        const double db = g_value_get_double(&array->values[i]);
        level = std::max(level, std::isfinite(db) ? std::pow(10.0, db / 20.0) : 0.0);
    }
    return std::clamp(level, 0.0, 1.0);
}

} // namespace webrtc_media

// The media's elements and what streaming threads write; owned by the media, reached from
// GStreamer callbacks by a raw pointer that stays valid until the peer's pipeline has stopped.
struct WebRtcMedia::Engine : std::enable_shared_from_this<WebRtcMedia::Engine>
{
    GstElement *pipeline = nullptr; // the peer's, borrowed until close
    GstElement *webrtc = nullptr;
    GstElement *micVolume = nullptr;
    GstElement *micLevel = nullptr;
    GstElement *echoProbe = nullptr; // ours until a playback branch takes it
    GstElement *videoValve = nullptr;
    GstElement *videoEncoder = nullptr;
    GstElement *camera = nullptr; // the running camera's bin
    std::shared_ptr<FrameRelay> cameraRelay;

    std::atomic<double> inputLevel = 0.0;
    std::atomic<double> outputLevel = 0.0;
    std::atomic<long long> packets = 0;
    std::atomic<long long> audioFrames = 0;
    std::atomic<long long> videoFrames = 0;
    std::atomic<long long> playedFrames = 0; // reached the speaker's sink

    std::mutex mutex;
    bool closed = false; // guarded
    double playback = 1.0; // guarded
    std::string outputDevice; // guarded: read where the peer's audio arrives
    std::vector<GstElement *> playbackVolumes; // guarded; owned by the pipeline
    // The playing branches' sinks and the elements that feed them; guarded, owned by the pipeline.
    struct Output
    {
        GstElement *feeder = nullptr;
        GstElement *sink = nullptr;
    };
    std::vector<Output> outputs;
    std::string playingDevice; // guarded: the device the running sinks were made for

    QPointer<WebRtcMedia> owner; // main loop only

    ~Engine() { teardown(); }

    void post(std::function<void(WebRtcMedia &)> fn)
    {
        gst::onMainLoop([weak = weak_from_this(), fn = std::move(fn)] {
            const auto engine = weak.lock();
            if (engine && engine->owner && !engine->owner->m_closed)
                fn(*engine->owner);
        });
    }

    bool isClosed()
    {
        std::lock_guard lock(mutex);
        return closed;
    }

    // After the peer's pipeline stopped: nothing of it is reached any more.
    void teardown()
    {
        {
            std::lock_guard lock(mutex);
            closed = true;
            playbackVolumes.clear();
            outputs.clear();
        }
        if (echoProbe)
            gst_object_unref(echoProbe);
        echoProbe = nullptr;
        pipeline = nullptr;
        webrtc = nullptr;
        camera = nullptr;
    }

    // On the posting thread: the input and output levels.
    void message(GstMessage *message)
    {
        const GstStructure *structure = gst_message_get_structure(message);
        if (GST_MESSAGE_TYPE(message) != GST_MESSAGE_ELEMENT || !structure
            || !gst_structure_has_name(structure, "level"))
            return;
        const double level = webrtc_media::linearLevel(structure);
        if (GST_MESSAGE_SRC(message) == GST_OBJECT(micLevel))
            inputLevel = level;
        else
            outputLevel = level;
    }

    static GstPadProbeReturn countPackets(GstPad *, GstPadProbeInfo *info, gpointer data)
    {
        auto *engine = static_cast<Engine *>(data);
        if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST)
            engine->packets += gst_buffer_list_length(GST_PAD_PROBE_INFO_BUFFER_LIST(info));
        else
            engine->packets++;
        return GST_PAD_PROBE_OK;
    }

    static GstPadProbeReturn countAudioFrames(GstPad *, GstPadProbeInfo *, gpointer data)
    {
        auto *engine = static_cast<Engine *>(data);
        // The first one tells whoever reads the log that the peer's sound gets through.
        if (engine->audioFrames++ == 0)
            engine->post([](WebRtcMedia &) { qCInfo(lcCallMedia) << "the peer's audio decodes"; });
        return GST_PAD_PROBE_OK;
    }

    static GstPadProbeReturn countPlayed(GstPad *, GstPadProbeInfo *, gpointer data)
    {
        static_cast<Engine *>(data)->playedFrames++;
        return GST_PAD_PROBE_OK;
    }

    // A speaker's sink for the device, counted as it plays; null when the device cannot be had.
    GstElement *makeSink(const std::string &device)
    {
        auto *sink = gst::speaker(device);
        if (!sink)
            return nullptr;
        auto *pad = gst_element_get_static_pad(sink, "sink");
        if (pad) {
            gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, countPlayed, this, nullptr);
            gst_object_unref(pad);
        }
        return sink;
    }

    // A remote stream's pad, on a streaming thread: decode it and tell the main loop.
    void padAdded(GstPad *pad)
    {
        if (isClosed())
            return;
        GstCaps *caps = gst_pad_get_current_caps(pad);
        if (!caps)
            caps = gst_pad_query_caps(pad, nullptr);
        std::string kind;
        if (caps && gst_caps_get_size(caps) > 0) {
            const char *media = gst_structure_get_string(gst_caps_get_structure(caps, 0), "media");
            kind = media ? media : "";
        }
        if (caps)
            gst_caps_unref(caps);
        if (kind == "audio")
            playAudio(pad);
        else if (kind == "video")
            showVideo(pad);
    }

    void playAudio(GstPad *pad)
    {
        auto *bin = GST_BIN(pipeline);
        auto *depay = gst::make("rtpopusdepay");
        auto *decoder = gst::make("opusdec");
        auto *volume = gst::make("volume");
        auto *level = gst::make("level");
        if (level)
            g_object_set(
                level, "interval", guint64(100 * GST_MSECOND), "post-messages", TRUE, nullptr);
        GstElement *probe = nullptr;
        std::string output;
        {
            std::lock_guard lock(mutex);
            std::swap(probe, echoProbe);
            output = outputDevice;
        }
        auto *convert = gst::make("audioconvert");
        auto *feeder = gst::make("audioresample");
        auto *sink = makeSink(output);
        // The echo probe already sits in the pipeline (the canceller looked it up when it
        // started); the first playback path runs through it.
        bool linked = gst::addAndLink(bin,
                          {gst::remoteQueue(), depay, decoder, gst::make("audioconvert"),
                              gst::make("audioresample"), volume, level})
            && gst::addAndLink(bin, {convert, feeder, sink})
            && (probe ? gst_element_link_many(level, probe, convert, nullptr)
                      : gst_element_link(level, convert));
        if (probe)
            gst_object_unref(probe);
        if (!linked)
            return;
        gst_pad_add_probe(pad,
            GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
            countPackets, this, nullptr);
        auto *decoded = gst_element_get_static_pad(decoder, "src");
        gst_pad_add_probe(decoded, GST_PAD_PROBE_TYPE_BUFFER, countAudioFrames, this, nullptr);
        gst_object_unref(decoded);
        {
            std::lock_guard lock(mutex);
            if (closed)
                return;
            g_object_set(volume, "volume", playback, nullptr);
            playbackVolumes.push_back(volume);
            outputs.push_back({feeder, sink});
            playingDevice = output;
        }
        syncAndLink(pad, depay);
        post([](WebRtcMedia &media) { media.remoteStream("audio"); });
    }

    void showVideo(GstPad *pad)
    {
        auto *depay = gst::make("rtpvp8depay");
        if (depay)
            g_object_set(depay, "request-keyframe", TRUE, "wait-for-keyframe", TRUE, nullptr);
        auto *sink = gst::make("appsink");
        if (!gst::addAndLink(GST_BIN(pipeline),
                {gst::remoteQueue(), depay, gst::make("vp8dec"), gst::make("videoconvert"),
                    gst::capsFilter("video/x-raw,format=RGBx"), sink}))
            return;
        auto relay = std::make_shared<FrameRelay>();
        FrameRelay::attach(relay, sink);
        auto *sinkPad = gst_element_get_static_pad(sink, "sink");
        gst_pad_add_probe(
            sinkPad, GST_PAD_PROBE_TYPE_BUFFER,
            [](GstPad *, GstPadProbeInfo *, gpointer data) {
                auto *engine = static_cast<Engine *>(data);
                if (engine->videoFrames++ == 0)
                    engine->post(
                        [](WebRtcMedia &) { qCInfo(lcCallMedia) << "the peer's video decodes"; });
                return GST_PAD_PROBE_OK;
            },
            this, nullptr);
        gst_object_unref(sinkPad);
        syncAndLink(pad, depay);
        post([relay](WebRtcMedia &media) {
            media.m_remoteVideo = std::make_shared<GstVideoStream>(relay);
            emit media.remoteVideoChanged(media.m_remoteVideo);
        });
    }

    // Starts the new branch whose first element follows `first` and links the engine's pad to it.
    void syncAndLink(GstPad *pad, GstElement *afterQueue)
    {
        // The branch's queue is the element before afterQueue: walk back from its sink pad.
        auto *sinkPad = gst_element_get_static_pad(afterQueue, "sink");
        auto *peer = gst_pad_get_peer(sinkPad);
        gst_object_unref(sinkPad);
        auto *queue = peer ? gst_pad_get_parent_element(peer) : nullptr;
        if (peer)
            gst_object_unref(peer);
        if (!queue)
            return;
        // Start from the sink end so no element pushes into a stopped one.
        GstElement *element = queue;
        gst_object_ref(element);
        std::vector<GstElement *> branch;
        for (int i = 0; element && i < 16; ++i) {
            branch.push_back(element);
            auto *src = gst_element_get_static_pad(element, "src");
            GstPad *next = src ? gst_pad_get_peer(src) : nullptr;
            if (src)
                gst_object_unref(src);
            element = next ? gst_pad_get_parent_element(next) : nullptr;
            if (next)
                gst_object_unref(next);
        }
        if (element)
            gst_object_unref(element);
        for (auto it = branch.rbegin(); it != branch.rend(); ++it) {
            gst_element_sync_state_with_parent(*it);
            gst_object_unref(*it);
        }
        auto *target = gst_element_get_static_pad(queue, "sink");
        if (gst_pad_link(pad, target) != GST_PAD_LINK_OK)
            qCWarning(lcCallMedia) << "cannot link a remote stream";
        gst_object_unref(target);
    }
};

} // namespace calls
