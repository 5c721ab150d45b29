#include "unit_tracks.h"

#include "features/calls/media/gst_support.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <gst/video/video.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

namespace sfu {

namespace {

void setIfPresent(GstElement *element, const char *property, int value)
{
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(element), property))
        g_object_set(element, property, value, nullptr);
}

GstElement *leakyQueue(int buffers)
{
    auto *queue = calls::gst::make("queue");
    if (queue) {
        g_object_set(queue, "max-size-buffers", guint(buffers), "max-size-bytes", guint(0),
            "max-size-time", guint64(0), nullptr);
        // What nobody takes in time is dropped: an old key frame must not wait here for a
        // subscriber and hide whether its key-frame requests reach the publisher.
        gst_util_set_object_arg(G_OBJECT(queue), "leaky", "downstream");
    }
    return queue;
}

template <class T> void deleteShared(gpointer data)
{
    delete static_cast<std::shared_ptr<T> *>(data);
}

GstPadProbeReturn countBuffer(GstPad *, GstPadProbeInfo *, gpointer data)
{
    ++**static_cast<std::shared_ptr<std::atomic<std::uint64_t>> *>(data);
    return GST_PAD_PROBE_OK;
}

// A sealed frame ends in its trailer: after at least the tag and the IV, the IV's length (12) and
// a key index within the ring of 128. A clear frame ends so by chance once in some 500 frames.
bool looksSealed(GstBuffer *buffer)
{
    const gsize size = gst_buffer_get_size(buffer);
    guint8 tail[2] = {0, 0};
    return size >= 30 && gst_buffer_extract(buffer, size - 2, tail, 2) == 2 && tail[0] == 12
        && tail[1] < 128;
}

// Counts the frames that reach the side decoder and lets only those without the seal go on: the
// decoder makes noise of some sealed frames, so only a frame that left in clear may count as
// decoded.
GstPadProbeReturn sortFrames(GstPad *, GstPadProbeInfo *info, gpointer data)
{
    auto &counters = **static_cast<std::shared_ptr<TrackCounters> *>(data);
    ++counters.frames;
    if (looksSealed(GST_PAD_PROBE_INFO_BUFFER(info)))
        return GST_PAD_PROBE_DROP;
    ++counters.unsealed;
    return GST_PAD_PROBE_OK;
}

// The test camera draws a white ball on black: most of its picture is dark. What a decoder makes
// of a sealed frame, whose headers alone are clear, is noise or flat grey.
bool looksLikeTheCamera(GstPad *pad, GstBuffer *buffer)
{
    GstCaps *caps = gst_pad_get_current_caps(pad);
    if (!caps)
        return false;
    GstVideoInfo info;
    const bool known = gst_video_info_from_caps(&info, caps);
    gst_caps_unref(caps);
    if (!known || !GST_VIDEO_FORMAT_INFO_IS_YUV(info.finfo))
        return false;
    GstVideoFrame frame;
    if (!gst_video_frame_map(&frame, &info, buffer, GST_MAP_READ))
        return false;
    const auto *luma = static_cast<const guint8 *>(GST_VIDEO_FRAME_COMP_DATA(&frame, 0));
    const int stride = GST_VIDEO_FRAME_COMP_STRIDE(&frame, 0);
    const int width = GST_VIDEO_FRAME_COMP_WIDTH(&frame, 0);
    const int height = GST_VIDEO_FRAME_COMP_HEIGHT(&frame, 0);
    long dark = 0;
    long sampled = 0;
    for (int y = 0; y < height; y += 4) {
        for (int x = 0; x < width; x += 4) {
            ++sampled;
            dark += luma[y * stride + x] < 48 ? 1 : 0;
        }
    }
    gst_video_frame_unmap(&frame);
    return sampled > 0 && dark * 10 >= sampled * 8;
}

GstPadProbeReturn countPicture(GstPad *pad, GstPadProbeInfo *info, gpointer data)
{
    if (looksLikeTheCamera(pad, GST_PAD_PROBE_INFO_BUFFER(info)))
        ++**static_cast<std::shared_ptr<std::atomic<std::uint64_t>> *>(data);
    return GST_PAD_PROBE_OK;
}

// Counts the buffers leaving pad into counter (which the probe keeps alive).
void countOn(GstElement *element, const char *padName, std::atomic<std::uint64_t> *counter,
    const std::shared_ptr<TrackCounters> &owner, GstPadProbeCallback count = countBuffer)
{
    GstPad *pad = gst_element_get_static_pad(element, padName);
    if (!pad)
        return;
    // Aliasing pointer: the counter lives as long as the counters it belongs to.
    auto *held = new std::shared_ptr<std::atomic<std::uint64_t>>(owner, counter);
    gst_pad_add_probe(
        pad, GST_PAD_PROBE_TYPE_BUFFER, count, held, deleteShared<std::atomic<std::uint64_t>>);
    gst_object_unref(pad);
}

void syncAll(std::initializer_list<GstElement *> elements)
{
    for (auto *element : elements)
        gst_element_sync_state_with_parent(element);
}

} // namespace

std::string rtpCaps(TrackKind kind, int payload)
{
    const auto pt = std::to_string(payload);
    if (kind == TrackKind::Audio)
        return "application/x-rtp,media=audio,encoding-name=OPUS,clock-rate=48000,"
               "encoding-params=(string)2,payload="
            + pt;
    return "application/x-rtp,media=video,encoding-name=VP8,clock-rate=90000,payload=" + pt
        + ",rtcp-fb-nack-pli=(boolean)true";
}

namespace {

constexpr int kFirstDynamicPayload = 96;

// The side decoder's input: packets copied out of the tee into a branch of its own, so that
// whatever the decoder makes of them (vp8dec fails on sealed frames, and a failure would travel
// up through the tee and stop the publisher's stream) stays there. It sends nothing upstream
// either: no key-frame request of its own stands in for the subscribers'.
GstFlowReturn toDecoder(GstAppSink *sink, gpointer appsrc)
{
    GstSample *sample = gst_app_sink_pull_sample(sink);
    if (!sample)
        return GST_FLOW_OK;
    auto *source = GST_APP_SRC(appsrc);
    GstBuffer *buffer = gst_buffer_ref(gst_sample_get_buffer(sample));
    gst_sample_unref(sample);
    GST_BUFFER_PTS(buffer) = GST_BUFFER_DTS(buffer) = GST_CLOCK_TIME_NONE;
    gst_app_src_push_buffer(source, buffer);
    return GST_FLOW_OK;
}

} // namespace

ForwardedTrack::ForwardedTrack(GstElement *pipeline, TrackKind kind)
    : m_kind(kind)
    , m_counters(std::make_shared<TrackCounters>())
{
    const bool audio = kind == TrackKind::Audio;
    m_tee = calls::gst::make("tee");
    auto *queue = leakyQueue(100);
    auto *copy = calls::gst::make("appsink");
    auto *appsrc = calls::gst::make("appsrc");
    auto *depay = calls::gst::make(audio ? "rtpopusdepay" : "rtpvp8depay");
    auto *decoder = calls::gst::make(audio ? "opusdec" : "vp8dec");
    auto *sink = calls::gst::make("fakesink");
    if (!m_tee || !queue || !copy || !appsrc || !depay || !decoder || !sink)
        throw std::runtime_error("GStreamer elements for forwarding are missing");
    g_object_set(m_tee, "allow-not-linked", TRUE, nullptr);
    g_object_set(
        copy, "sync", FALSE, "async", FALSE, "max-buffers", guint(50), "drop", TRUE, nullptr);
    // The depayloader reads the packets' own payload type, not this one.
    GstCaps *caps = gst_caps_from_string(rtpCaps(kind, kFirstDynamicPayload).c_str());
    g_object_set(appsrc, "is-live", TRUE, "do-timestamp", TRUE, "caps", caps, nullptr);
    gst_caps_unref(caps);
    gst_util_set_object_arg(G_OBJECT(appsrc), "format", "time");
    g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
    if (!audio)
        g_object_set(depay, "request-keyframe", FALSE, "wait-for-keyframe", TRUE, nullptr);
    setIfPresent(decoder, "max-errors", -1);
    if (!calls::gst::addAndLink(GST_BIN(pipeline), {m_tee, queue, copy})
        || !calls::gst::addAndLink(GST_BIN(pipeline), {appsrc, depay, decoder, sink}))
        throw std::runtime_error("cannot build a forwarded track");
    GstAppSinkCallbacks callbacks {};
    callbacks.new_sample = toDecoder;
    // The appsrc stays in the pipeline, which holds it as long as the callback may run.
    gst_app_sink_set_callbacks(GST_APP_SINK(copy), &callbacks, appsrc, nullptr);
    countOn(m_tee, "sink", &m_counters->packets, m_counters);
    if (GstPad *frames = gst_element_get_static_pad(depay, "src")) {
        gst_pad_add_probe(frames, GST_PAD_PROBE_TYPE_BUFFER, sortFrames,
            new std::shared_ptr<TrackCounters>(m_counters), deleteShared<TrackCounters>);
        gst_object_unref(frames);
    }
    countOn(decoder, "src", &m_counters->decoded, m_counters);
    if (!audio)
        countOn(decoder, "src", &m_counters->pictures, m_counters, countPicture);
    syncAll({sink, decoder, depay, appsrc, copy, queue, m_tee});
}

ForwardedTrack::~ForwardedTrack() = default;

bool ForwardedTrack::attach(GstPad *source)
{
    if (m_attached.exchange(true))
        return false;
    GstPad *sink = gst_element_get_static_pad(m_tee, "sink");
    const bool linked = gst_pad_link(source, sink) == GST_PAD_LINK_OK;
    gst_object_unref(sink);
    return linked;
}

struct Forwarding::Shared
{
    TrackKind kind = TrackKind::Audio;
    int payload = 0;
    std::shared_ptr<TrackCounters> counters;
    GstElement *appsrc = nullptr; // reference held
    GstPad *upstream = nullptr; // the appsink's sink pad, reference held
    std::atomic<bool> running = false;
    std::atomic<bool> enabled = true;
    std::atomic<bool> stopped = false;
    std::atomic<std::uint64_t> forwarded = 0;
    guint32 ssrc = 0;

    ~Shared()
    {
        if (appsrc)
            gst_object_unref(appsrc);
        if (upstream)
            gst_object_unref(upstream);
    }

    static GstFlowReturn sample(GstAppSink *sink, gpointer data)
    {
        auto &self = **static_cast<std::shared_ptr<Shared> *>(data);
        GstSample *sample = gst_app_sink_pull_sample(sink);
        if (!sample)
            return GST_FLOW_OK;
        if (self.stopped || !self.running || !self.enabled) {
            gst_sample_unref(sample);
            return GST_FLOW_OK;
        }
        // Other branches of the tee hold the same packet.
        GstBuffer *buffer = gst_buffer_copy_deep(gst_sample_get_buffer(sample));
        gst_sample_unref(sample);
        GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
        if (!gst_rtp_buffer_map(buffer, GST_MAP_READWRITE, &rtp)) {
            gst_buffer_unref(buffer);
            return GST_FLOW_OK;
        }
        // Each m-line of a subscribe connection has its own payload type and SSRC, so the
        // subscriber tells bundled tracks apart even without SSRC lines, and a track subscribed
        // again on a new m-line is a new stream, not the old inactive one's.
        gst_rtp_buffer_set_payload_type(&rtp, guint8(self.payload));
        gst_rtp_buffer_set_ssrc(&rtp, self.ssrc);
        gst_rtp_buffer_unmap(&rtp);
        GST_BUFFER_PTS(buffer) = GST_CLOCK_TIME_NONE;
        GST_BUFFER_DTS(buffer) = GST_CLOCK_TIME_NONE;
        gst_app_src_push_buffer(GST_APP_SRC(self.appsrc), buffer);
        ++self.forwarded;
        return GST_FLOW_OK;
    }

    static GstPadProbeReturn upstreamEvent(GstPad *, GstPadProbeInfo *info, gpointer data)
    {
        auto &self = **static_cast<std::shared_ptr<Shared> *>(data);
        GstEvent *event = GST_PAD_PROBE_INFO_EVENT(info);
        // A request of its own: this one names the subscriber's SSRC, not the publisher's.
        if (event && gst_video_event_is_force_key_unit(event) && !self.stopped) {
            ++self.counters->keyFrameRequests;
            gst_pad_push_event(self.upstream,
                gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
        }
        return GST_PAD_PROBE_OK;
    }
};

Forwarding::Forwarding(GstElement *pipeline, ForwardedTrack &track, GstElement *webrtc, int payload)
    : m_shared(std::make_shared<Shared>())
{
    m_shared->kind = track.kind();
    m_shared->payload = payload;
    m_shared->counters = track.sharedCounters();
    auto *queue = leakyQueue(200);
    m_appsink = calls::gst::make("appsink");
    auto *appsrc = calls::gst::make("appsrc");
    if (!queue || !m_appsink || !appsrc)
        throw std::runtime_error("GStreamer elements for forwarding are missing");
    g_object_set(
        m_appsink, "sync", FALSE, "async", FALSE, "max-buffers", guint(50), "drop", TRUE, nullptr);
    m_shared->ssrc = g_random_int_range(1, G_MAXINT32);
    const auto capsText = rtpCaps(track.kind(), payload);
    GstCaps *caps = gst_caps_from_string(capsText.c_str());
    // The SSRC in the caps lets the bundle's funnel route key-frame requests back here.
    gst_caps_set_simple(caps, "ssrc", G_TYPE_UINT, m_shared->ssrc, nullptr);
    g_object_set(appsrc, "is-live", TRUE, "do-timestamp", TRUE, "caps", caps, nullptr);
    gst_util_set_object_arg(G_OBJECT(appsrc), "format", "time");
    if (!calls::gst::addAndLink(GST_BIN(pipeline), {appsrc})
        || !calls::gst::addAndLink(GST_BIN(pipeline), {queue, m_appsink})) {
        gst_caps_unref(caps);
        throw std::runtime_error("cannot build a forwarding");
    }
    m_shared->appsrc = GST_ELEMENT(gst_object_ref(appsrc));
    m_shared->upstream = gst_element_get_static_pad(m_appsink, "sink");

    GstAppSinkCallbacks callbacks {};
    callbacks.new_sample = Shared::sample;
    gst_app_sink_set_callbacks(GST_APP_SINK(m_appsink), &callbacks,
        new std::shared_ptr<Shared>(m_shared), deleteShared<Shared>);
    GstPad *source = gst_element_get_static_pad(appsrc, "src");
    gst_pad_add_probe(source, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, Shared::upstreamEvent,
        new std::shared_ptr<Shared>(m_shared), deleteShared<Shared>);

    // A new send pad is a new transceiver: a new m-line at the next offer, never a reused one.
    m_sinkPad = gst_element_request_pad_simple(webrtc, "sink_%u");
    if (m_sinkPad && gst_pad_link(source, m_sinkPad) == GST_PAD_LINK_OK) {
        GstWebRTCRTPTransceiver *transceiver = nullptr;
        g_object_get(m_sinkPad, "transceiver", &transceiver, nullptr);
        if (transceiver) {
            g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY,
                "codec-preferences", caps, nullptr);
            gst_object_unref(transceiver);
        }
    } else if (m_sinkPad) {
        gst_element_release_request_pad(webrtc, m_sinkPad);
        gst_object_unref(m_sinkPad);
        m_sinkPad = nullptr;
    }
    gst_object_unref(source);
    gst_caps_unref(caps);
    syncAll({m_appsink, queue, appsrc});
    // Only a running branch joins the tee: a stopped one would answer "flushing", and the tee
    // would pass that up and stop the publisher's stream for everyone.
    if (!gst_element_link(track.tee(), queue))
        throw std::runtime_error("cannot join a forwarded track");
}

Forwarding::~Forwarding()
{
    m_shared->stopped = true;
    if (m_sinkPad)
        gst_object_unref(m_sinkPad);
}

int Forwarding::payload() const
{
    return m_shared->payload;
}

void Forwarding::setRunning(bool running)
{
    m_shared->running = running;
}

void Forwarding::setEnabled(bool enabled)
{
    m_shared->enabled = enabled;
}

void Forwarding::stop()
{
    if (m_shared->stopped.exchange(true) || !m_sinkPad)
        return;
    GstWebRTCRTPTransceiver *transceiver = nullptr;
    g_object_get(m_sinkPad, "transceiver", &transceiver, nullptr);
    if (transceiver) {
        g_object_set(
            transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_INACTIVE, nullptr);
        gst_object_unref(transceiver);
    }
}

void Forwarding::requestKeyFrame()
{
    if (m_shared->stopped)
        return;
    ++m_shared->counters->keyFrameRequests;
    gst_pad_push_event(m_shared->upstream,
        gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
}

std::uint64_t Forwarding::forwarded() const
{
    return m_shared->forwarded;
}

} // namespace sfu
