/*
 * Plays one participant of a call against a media unit, with a WebSocket for messages and up to
 * two webrtcbin peers in one playing pipeline for media. Incoming messages queue in the inbox.
 * runUntil is the loop behind the client's timed waits, and it also answers subscribe offers and
 * sends pings. publish builds sources and encoders in front of one peer and negotiates it, while
 * answerOffers negotiates the other, where padAdded builds decoders and counts their output.
 * GStreamer threads reach the client's state through Receiving and its atomic counts, and
 * dropMedia replaces both together with the pipeline.
 */
#include "sfu_test_client.h"

#include "features/calls/group/sfu_frame_probe.h"
#include "features/calls/media/nice_agent.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <gst/sdp/sdp.h>
#include <gst/video/video.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>
#include <map>
#include <random>

namespace sfu::test {

namespace {

// Longest wait for ICE gathering; when it runs out awaitGathering returns false, which publish and
// answer turn into an exception.
constexpr int kGatheringMs = 6000;
// A third of the 15 s of silence that the unit tolerates, so one late ping does not cost the
// socket.
constexpr int kPingMs = 5000;
// Serves both as the capsfilter behind the payloader and as the transceiver's codec preference, so
// payload 111 has to equal the "pt" set on rtpopuspay.
constexpr const char *kOpusCaps = "application/x-rtp,media=audio,encoding-name=OPUS,payload=111,"
                                  "clock-rate=48000,encoding-params=(string)2";
// Payload 96 is repeated in rtpvp8pay's "pt" and in Vp8Packetiser::sample; all three have to
// change together.
constexpr const char *kVp8Caps
    = "application/x-rtp,media=video,encoding-name=VP8,payload=96,clock-rate=90000";
// Frame bytes per packet. With the one-byte VP8 descriptor and the 12-byte RTP header a full
// packet is 1013 bytes, which fits a usual 1500-byte MTU.
constexpr std::size_t kChunk = 1000;

// The element comes back with a floating reference, which gst_bin_add takes over in chain or
// newPeer.
GstElement *make(const char *factory)
{
    auto *element = gst_element_factory_make(factory, nullptr);
    if (!element)
        throw std::runtime_error(std::string("no GStreamer element ") + factory);
    return element;
}

GstElement *capsFilter(const char *caps)
{
    auto *filter = make("capsfilter");
    auto *parsed = gst_caps_from_string(caps);
    g_object_set(filter, "caps", parsed, nullptr);
    // The filter holds its own reference to the caps by now, so this one is given back.
    gst_caps_unref(parsed);
    return filter;
}

// Adds all elements before linking the first pair, because gst_element_link wants both ends in the
// same bin. The elements do not take the state of a running pipeline by being added: startAll has
// to follow. A list of one element is just added.
void chain(GstElement *pipeline, std::initializer_list<GstElement *> elements)
{
    for (auto *element : elements)
        gst_bin_add(GST_BIN(pipeline), element);
    GstElement *previous = nullptr;
    for (auto *element : elements) {
        if (previous && !gst_element_link(previous, element))
            throw std::runtime_error("cannot link the test pipeline");
        previous = element;
    }
}

// Callers list the elements from the sink back to the source, so that each one is running before
// the element ahead of it can push data.
void startAll(std::initializer_list<GstElement *> elements)
{
    for (auto *element : elements)
        gst_element_sync_state_with_parent(element);
}

// A sending transceiver behind a new sink pad of webrtc, fed by source; the pad, referenced.
// The caps are given, not queried: an offer made before the source runs would leave it out.
GstPad *sendInto(GstElement *source, GstElement *webrtc, const char *caps)
{
    GstPad *sink = gst_element_request_pad_simple(webrtc, "sink_%u");
    GstPad *pad = gst_element_get_static_pad(source, "src");
    if (!sink || gst_pad_link(pad, sink) != GST_PAD_LINK_OK)
        throw std::runtime_error("cannot feed webrtcbin");
    // The transceiver comes into being with the requested pad. The property read returns a
    // reference, released below.
    GstWebRTCRTPTransceiver *transceiver = nullptr;
    g_object_get(sink, "transceiver", &transceiver, nullptr);
    auto *preferences = gst_caps_from_string(caps);
    // A transceiver starts as sendrecv; sendonly keeps the offer from asking for media in return.
    g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY,
        "codec-preferences", preferences, nullptr);
    gst_caps_unref(preferences);
    gst_object_unref(transceiver);
    gst_object_unref(pad);
    // The pad's reference passes to the caller; publish holds it until the track has found its
    // mid.
    return sink;
}

// The mids of a description's m-lines, in order.
QStringList mids(const std::string &sdp)
{
    QStringList found;
    for (const auto &line : QString::fromStdString(sdp).split('\n')) {
        // Each m-line opens an empty entry, so indexes stay those of the m-lines even where a mid
        // is missing. An "a=mid:" ahead of the first m-line is ignored. Trimming removes the
        // carriage return that splitting at the line feed leaves behind: "a=mid:audio0\r" gives
        // "audio0".
        if (line.startsWith("m="))
            found.append(QString());
        else if (line.startsWith("a=mid:") && !found.isEmpty())
            found.back() = line.mid(6).trimmed();
    }
    return found;
}

// webrtcbin answers promises on its own thread, so the main thread may simply wait.
GstWebRTCSessionDescription *create(GstElement *webrtc, bool offer)
{
    GstPromise *promise = gst_promise_new();
    g_signal_emit_by_name(webrtc, offer ? "create-offer" : "create-answer", nullptr, promise);
    GstWebRTCSessionDescription *description = nullptr;
    // The reply belongs to the promise, but the description read from it is the caller's own and
    // outlives the unref. An error reply has no such field, so description stays null and the
    // exception below follows.
    if (gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED)
        gst_structure_get(gst_promise_get_reply(promise), offer ? "offer" : "answer",
            GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &description, nullptr);
    gst_promise_unref(promise);
    if (!description)
        throw std::runtime_error("webrtcbin made no description");
    return description;
}

// Sets a description and waits for webrtcbin's verdict, so that the caller's next step finds it in
// force or does not run at all.
void apply(GstElement *webrtc, bool local, GstWebRTCSDPType type, const std::string &sdp)
{
    GstSDPMessage *message = nullptr;
    if (gst_sdp_message_new_from_text(sdp.c_str(), &message) != GST_SDP_OK)
        throw std::runtime_error("unreadable description");
    // The description takes over the parsed message, so freeing the description below frees both.
    auto *description = gst_webrtc_session_description_new(type, message);
    GstPromise *promise = gst_promise_new();
    g_signal_emit_by_name(
        webrtc, local ? "set-local-description" : "set-remote-description", description, promise);
    const bool replied = gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED;
    // Success may come without any reply structure; a refusal shows as an "error" field. It has to
    // be read before the unref, which frees the reply.
    const GstStructure *reply = replied ? gst_promise_get_reply(promise) : nullptr;
    const bool failed = !replied || (reply && gst_structure_has_field(reply, "error"));
    gst_promise_unref(promise);
    gst_webrtc_session_description_free(description);
    if (failed)
        throw std::runtime_error("webrtcbin refused a description");
}

// Leaves the description with the caller and copies the text, because GLib's string has to go back
// through g_free.
std::string text(GstWebRTCSessionDescription *description)
{
    gchar *sdp = gst_sdp_message_as_text(description->sdp);
    std::string result = sdp;
    g_free(sdp);
    return result;
}

// Read after gathering, this text holds the ICE candidates, which the text passed to apply did not
// have yet. The client sends no candidates separately, so this is the version that goes to the
// unit.
std::string localDescription(GstElement *webrtc)
{
    GstWebRTCSessionDescription *description = nullptr;
    g_object_get(webrtc, "local-description", &description, nullptr);
    if (!description)
        throw std::runtime_error("no local description");
    auto result = text(description);
    gst_webrtc_session_description_free(description);
    return result;
}

// RFC 7741 packets of whole (sealed) VP8 frames: the stock payloader reads the frame header,
// which sealing turns into ciphertext.
struct Vp8Packetiser
{
    // Borrowed from the pipeline, and set before the appsink gets its callback, which uses it at
    // once.
    GstElement *appsrc = nullptr;
    // Runs on from frame to frame and wraps from 65535 to 0, as RTP sequence numbers do.
    guint16 sequence = 0;
    guint32 ssrc = 0;

    // Called on the encoder's streaming thread for each frame the appsink receives. It cuts the
    // frame into packets with one common timestamp: 2500 bytes become payloads of 1000, 1000 and
    // 500, each behind its own descriptor byte, and the third has the marker because 2000 + 500
    // reaches the end.
    static GstFlowReturn sample(GstAppSink *sink, gpointer data)
    {
        auto &self = *static_cast<Vp8Packetiser *>(data);
        GstSample *sample = gst_app_sink_pull_sample(sink);
        // No sample means that the appsink has stopped or reached its end.
        if (!sample)
            return GST_FLOW_EOS;
        GstBuffer *frame = gst_sample_get_buffer(sample);
        GstMapInfo map;
        if (gst_buffer_map(frame, &map, GST_MAP_READ)) {
            // Nanoseconds to the 90 kHz RTP clock: a PTS of 2 s gives 180000. The cast lets the
            // value wrap at 32 bits.
            const auto time
                = guint32(gst_util_uint64_scale(GST_BUFFER_PTS(frame), 90000, GST_SECOND));
            for (std::size_t offset = 0; offset < map.size; offset += kChunk) {
                const auto size = std::min(kChunk, map.size - offset);
                // One byte more than the chunk, for the VP8 descriptor; no padding and no
                // contributing sources.
                GstBuffer *packet = gst_rtp_buffer_new_allocate(guint(size + 1), 0, 0);
                GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
                gst_rtp_buffer_map(packet, GST_MAP_WRITE, &rtp);
                gst_rtp_buffer_set_payload_type(&rtp, 96);
                gst_rtp_buffer_set_seq(&rtp, self.sequence++);
                gst_rtp_buffer_set_timestamp(&rtp, time);
                gst_rtp_buffer_set_ssrc(&rtp, self.ssrc);
                gst_rtp_buffer_set_marker(&rtp, offset + size == map.size);
                auto *payload = static_cast<guint8 *>(gst_rtp_buffer_get_payload(&rtp));
                payload[0] = offset == 0 ? 0x10 : 0x00; // S bit on a frame's first packet
                std::memcpy(payload + 1, map.data + offset, size);
                // Unmapping comes before the push, because the appsrc takes ownership of the
                // packet.
                gst_rtp_buffer_unmap(&rtp);
                gst_app_src_push_buffer(GST_APP_SRC(self.appsrc), packet);
            }
            gst_buffer_unmap(frame, &map);
        }
        gst_sample_unref(sample);
        return GST_FLOW_OK;
    }
};

// Key-frame requests that reach the appsrc go on to the encoder.
GstPadProbeReturn toEncoder(GstPad *, GstPadProbeInfo *info, gpointer encoderPad)
{
    GstEvent *event = GST_PAD_PROBE_INFO_EVENT(info);
    // The appsink and the appsrc have no pad link, so a key-frame request would end at the appsrc.
    // It is carried across by hand, with a further reference, since gst_pad_send_event consumes
    // one and the probe still owns its own.
    if (event && gst_video_event_is_force_key_unit(event))
        gst_pad_send_event(static_cast<GstPad *>(encoderPad), gst_event_ref(event));
    return GST_PAD_PROBE_OK;
}

// Runs on a streaming thread while the main thread reads the same counter, hence the atomic. The
// buffer passes on unchanged.
GstPadProbeReturn countBuffer(GstPad *, GstPadProbeInfo *, gpointer counter)
{
    ++*static_cast<std::atomic<std::uint64_t> *>(counter);
    return GST_PAD_PROBE_OK;
}

} // namespace

// What padAdded needs, kept apart from the client because it is used on GStreamer's threads. The
// client and the pad-added closure share it, so it lives until both have let go.
struct SfuTestClient::Receiving
{
    // Borrowed; the client owns the pipeline.
    GstElement *pipeline = nullptr;
    std::shared_ptr<Counts> counts;
    std::shared_ptr<const calls::SfuFrameKey> key;
    // Guards openers, to which padAdded adds from whichever thread announces the pad.
    std::mutex mutex;
    std::vector<std::unique_ptr<calls::SfuFrameProbe>> openers;
};

SfuTestClient::SfuTestClient(std::shared_ptr<const calls::SfuFrameKey> openKey)
    : m_openKey(std::move(openKey))
{
    // A static, so GStreamer is started once per process and later clients reuse the result.
    static const bool started = gst_init_check(nullptr, nullptr, nullptr);
    if (!started)
        throw std::runtime_error("GStreamer does not start");
    QObject::connect(&m_socket, &QWebSocket::textMessageReceived, [this](const QString &text) {
        // Text that is not a JSON object is queued as an empty object, which has no type and so
        // matches no wait for a named one.
        m_inbox.push_back(QJsonDocument::fromJson(text.toUtf8()).object());
    });
    QObject::connect(&m_socket, &QWebSocket::disconnected, [this] {
        m_closed = true;
        m_closeCode = m_socket.closeCode();
    });
    // Builds the first pipeline, counters and Receiving, which newPeer, publish and answer rely
    // on.
    dropMedia();
}

SfuTestClient::~SfuTestClient()
{
    // Aborting an open socket emits disconnected; the handlers are cut off first so that they do
    // not run on a client being destroyed.
    QObject::disconnect(&m_socket, nullptr, nullptr, nullptr);
    m_socket.abort();
    m_sealers.clear();
    // Reaching NULL stops the streaming threads. GStreamer demands it before the last unref, and
    // m_keep, whose packetisers those threads call, is destroyed after this body.
    gst_element_set_state(m_pipeline, GST_STATE_NULL);
    gst_object_unref(m_pipeline);
}

// Leaves the socket, the inbox and the offer count as they are. After a lost socket it is called
// before connecting and joining again, and the decoded counts then start from zero.
void SfuTestClient::dropMedia()
{
    m_sealers.clear();
    if (m_pipeline) {
        gst_element_set_state(m_pipeline, GST_STATE_NULL);
        gst_object_unref(m_pipeline);
    }
    // The packetisers may go now that the old pipeline has stopped: until then the appsink calls
    // them through a plain pointer.
    m_keep.clear();
    m_pipeline = gst_pipeline_new(nullptr);
    gst_object_ref_sink(m_pipeline);
    // Plays while still empty, so that elements added later can take over this state with a sync.
    gst_element_set_state(m_pipeline, GST_STATE_PLAYING);
    // The peers belonged to the old pipeline's bin, so they are forgotten, not unreferenced.
    m_publish = m_subscribe = nullptr;
    m_counts = std::make_shared<Counts>();
    // A new object instead of a cleared one: a closure of the old peer that still holds the old
    // one cannot count into the new numbers.
    m_receiving = std::make_shared<Receiving>();
    m_receiving->pipeline = m_pipeline;
    m_receiving->counts = m_counts;
    m_receiving->key = m_openKey;
}

bool SfuTestClient::connect(const QUrl &url)
{
    // Forgets an earlier close, or waitForClose would return at once on the new socket. The last
    // close code stays readable.
    m_closed = false;
    m_socket.open(url);
    return runUntil([this] { return isOpen(); }, 5000);
}

bool SfuTestClient::isOpen() const
{
    return m_socket.state() == QAbstractSocket::ConnectedState;
}

void SfuTestClient::send(const QJsonObject &message)
{
    m_socket.sendTextMessage(QString::fromUtf8(QJsonDocument(message).toJson()));
}

QJsonObject SfuTestClient::join(const QString &token, const QString &resume, int protocol)
{
    QJsonObject message {{"type", "join"}, {"token", token}, {"protocol", protocol}};
    if (!resume.isEmpty())
        message.insert("resume", resume);
    send(message);
    // Two types will do, so the type is left empty and the predicate chooses; whatever else
    // arrives meanwhile stays in the inbox.
    return waitFor({}, 5000, [](const QJsonObject &m) {
        return m.value("type") == QLatin1String("joined")
            || m.value("type") == QLatin1String("error");
    });
}

// Searches from the oldest message, leaves the others in their order for later waits, and returns
// an empty object when time runs out. With a timeout of 0 it looks through what has already
// arrived and processes no events.
QJsonObject SfuTestClient::waitFor(
    const QString &type, int timeoutMs, const std::function<bool(const QJsonObject &)> &fits)
{
    QJsonObject found;
    runUntil(
        [&] {
            for (auto it = m_inbox.begin(); it != m_inbox.end(); ++it) {
                if ((type.isEmpty() || it->value("type").toString() == type)
                    && (!fits || fits(*it))) {
                    found = *it;
                    m_inbox.erase(it);
                    return true;
                }
            }
            return false;
        },
        timeoutMs);
    return found;
}

bool SfuTestClient::waitForClose(int timeoutMs)
{
    return runUntil([this] { return m_closed; }, timeoutMs);
}

// Tests done before the deadline, so a condition that already holds succeeds even with a timeout
// of 0, and one met in the last round still counts. Calls may nest: answer waits for gathering in
// here, and done itself may call runUntil.
bool SfuTestClient::runUntil(const std::function<bool()> &done, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        // Returns as soon as no events are pending, so the loop polls; this lets it notice changes
        // made by GStreamer's threads, such as the decoded counts, which post no Qt event.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        answerOffers();
        // The unit takes 15 s of silence for a dead socket.
        if (isOpen() && !m_lastPing.isValid())
            m_lastPing.start();
        if (isOpen() && m_lastPing.hasExpired(kPingMs)) {
            send({{"type", "ping"}});
            m_lastPing.restart();
        }
    }
    return true;
}

GstElement *SfuTestClient::newPeer()
{
    auto *webrtc = make("webrtcbin");
    // All tracks share one transport, so one ICE connection serves the whole peer.
    g_object_set(webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    calls::gst::configureAgent(webrtc, {"127.0.0.1"});
    gst_bin_add(GST_BIN(m_pipeline), webrtc);
    gst_element_sync_state_with_parent(webrtc);
    return webrtc;
}

// Waits through runUntil instead of blocking, so the socket is still read and pinged during
// gathering.
bool SfuTestClient::awaitGathering(GstElement *webrtc)
{
    return runUntil(
        [webrtc] {
            GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
            g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
            return state == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE;
        },
        kGatheringMs);
}

// Needs a joined socket. The order is fixed: build and link the sources, create and set the offer,
// gather, send the gathered text, then apply the answer. A second call adds its tracks to the same
// peer. Ids come back in the order of building, audio before video, and a track not confirmed in 5
// s gets an empty id.
std::vector<QString> SfuTestClient::publish(const Publication &publication)
{
    if (!m_publish)
        m_publish = newPeer();
    const auto encryption = publication.sealKey ? QStringLiteral("gcm") : QStringLiteral("none");
    std::vector<std::pair<GstPad *, QString>> sending; // the webrtcbin sink pads, and kinds
    // Without a key this does nothing. With one, the probe sits on the encoder's source pad, so
    // whole encoded frames are sealed before a payloader or the appsink gets them.
    const auto seal = [&](GstElement *encoder, calls::SfuFrameCodec codec) {
        if (!publication.sealKey)
            return;
        GstPad *pad = gst_element_get_static_pad(encoder, "src");
        auto probe = std::make_unique<calls::SfuFrameProbe>(
            pad, calls::SfuFrameProbe::Direction::Seal, codec);
        probe->setKey(kKeyIndex, *publication.sealKey);
        m_sealers.push_back(std::move(probe));
        gst_object_unref(pad);
    };

    if (publication.audio) {
        auto *source = make("audiotestsrc");
        auto *convert = make("audioconvert");
        auto *resample = make("audioresample");
        auto *encoder = make("opusenc");
        auto *payloader = make("rtpopuspay");
        auto *caps = capsFilter(kOpusCaps);
        g_object_set(source, "is-live", TRUE, nullptr);
        g_object_set(payloader, "pt", 111, nullptr);
        chain(m_pipeline, {source, convert, resample, encoder, payloader, caps});
        seal(encoder, calls::SfuFrameCodec::Opus);
        sending.emplace_back(sendInto(caps, m_publish, kOpusCaps), QStringLiteral("audio"));
        startAll({caps, payloader, encoder, resample, convert, source});
    }
    if (publication.video) {
        auto *source = make("videotestsrc");
        auto *raw = capsFilter("video/x-raw,format=I420,width=320,height=180,framerate=15/1");
        auto *encoder = make("vp8enc");
        g_object_set(source, "is-live", TRUE, "pattern", 18 /* ball */, nullptr);
        // A deadline of 1 asks libvpx for its real-time mode. The gint64 cast is needed because
        // the property is 64 bits wide and a variadic call converts nothing.
        g_object_set(encoder, "deadline", gint64(1), "cpu-used", 8, "target-bitrate", 150000,
            "keyframe-max-dist", publication.keyFrameDistance, nullptr);
        if (!publication.sealKey) {
            auto *payloader = make("rtpvp8pay");
            auto *caps = capsFilter(kVp8Caps);
            g_object_set(payloader, "pt", 96, nullptr);
            chain(m_pipeline, {source, raw, encoder, payloader, caps});
            sending.emplace_back(sendInto(caps, m_publish, kVp8Caps), QStringLiteral("video"));
            startAll({caps, payloader, encoder, raw, source});
        } else {
            // Sealed video takes two chains: the encoder ends in an appsink, and the packetiser
            // carries its frames to an appsrc in front of webrtcbin.
            auto *sink = make("appsink");
            auto *appsrc = make("appsrc");
            auto packetiser = std::make_shared<Vp8Packetiser>();
            packetiser->ssrc = std::random_device {}();
            auto *caps = gst_caps_from_string(kVp8Caps);
            // webrtcbin ties a stream to its m-line by the SSRC its caps announce.
            gst_caps_set_simple(caps, "ssrc", G_TYPE_UINT, packetiser->ssrc, nullptr);
            // Frames are handed over without waiting for the clock, and a sink added to a playing
            // pipeline does not hold its state change back for a first buffer.
            g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
            g_object_set(appsrc, "is-live", TRUE, "do-timestamp", TRUE, "caps", caps, nullptr);
            gst_util_set_object_arg(G_OBJECT(appsrc), "format", "time");
            gst_caps_unref(caps);
            chain(m_pipeline, {source, raw, encoder, sink});
            chain(m_pipeline, {appsrc});
            seal(encoder, calls::SfuFrameCodec::Vp8);
            packetiser->appsrc = appsrc;
            // The callbacks get a bare pointer, so this list is what keeps the packetiser alive.
            m_keep.push_back(packetiser);
            GstAppSinkCallbacks callbacks {};
            callbacks.new_sample = Vp8Packetiser::sample;
            gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, packetiser.get(), nullptr);
            // This reference goes to the probe below, which releases it through gst_object_unref
            // when the probe is removed.
            GstPad *encoderPad = gst_element_get_static_pad(encoder, "src");
            GstPad *appsrcPad = gst_element_get_static_pad(appsrc, "src");
            gst_pad_add_probe(appsrcPad, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, toEncoder, encoderPad,
                gst_object_unref);
            gst_object_unref(appsrcPad);
            sending.emplace_back(sendInto(appsrc, m_publish, kVp8Caps), QStringLiteral("video"));
            startAll({appsrc, sink, encoder, raw, source});
        }
    }

    auto *offer = create(m_publish, true);
    const auto offerText = text(offer);
    gst_webrtc_session_description_free(offer);
    apply(m_publish, true, GST_WEBRTC_SDP_TYPE_OFFER, offerText);
    if (!awaitGathering(m_publish))
        throw std::runtime_error("publish gathering did not end");
    const auto described = localDescription(m_publish);
    // The transceivers of a local offer carry no m-line yet; the new ones are the last m-lines,
    // in the order their pads were requested.
    const auto lines = sfu::test::mids(described);
    QJsonArray tracks;
    std::vector<QString> mids;
    for (std::size_t i = 0; i < sending.size(); ++i) {
        // With three m-lines and two new tracks the lines are 3 - 2 + 0 = 1 and 3 - 2 + 1 = 2. The
        // arithmetic is signed, so too few m-lines give a negative index and an empty mid, which
        // raises the exception below.
        const auto line = lines.size() - qsizetype(sending.size()) + qsizetype(i);
        mids.push_back(line >= 0 ? lines[line] : QString());
        if (mids.back().isEmpty())
            throw std::runtime_error("a track is missing from the offer: " + described);
        tracks.append(QJsonObject {
            {"mid", mids.back()}, {"kind", sending[i].second}, {"encryption", encryption}});
        gst_object_unref(sending[i].first);
    }
    send(
        {{"type", "publishOffer"}, {"sdp", QString::fromStdString(described)}, {"tracks", tracks}});
    const auto answer = waitFor("publishAnswer");
    if (answer.isEmpty()) {
        // An error explaining the silence would already be in the inbox, so this does not wait
        // again.
        const auto error = waitFor("error", 0);
        throw std::runtime_error("no publishAnswer: "
            + QJsonDocument(error).toJson(QJsonDocument::Compact).toStdString());
    }
    apply(
        m_publish, false, GST_WEBRTC_SDP_TYPE_ANSWER, answer.value("sdp").toString().toStdString());
    std::vector<QString> ids;
    for (const auto &mid : mids) {
        // Matched by mid, so the confirmations may arrive in another order than the tracks were
        // listed.
        const auto published = waitFor("trackPublished", 5000,
            [&](const QJsonObject &m) { return m.value("mid").toString() == mid; });
        ids.push_back(published.value("trackId").toString());
    }
    return ids;
}

// Returns without waiting; the offer that follows is answered while some later wait runs the loop.
void SfuTestClient::subscribe(const std::vector<QString> &trackIds)
{
    QJsonArray ids;
    for (const auto &id : trackIds)
        ids.append(id);
    send({{"type", "subscribe"}, {"trackIds", ids}});
}

void SfuTestClient::unsubscribe(const std::vector<QString> &trackIds)
{
    QJsonArray ids;
    for (const auto &id : trackIds)
        ids.append(id);
    send({{"type", "unsubscribe"}, {"trackIds", ids}});
}

void SfuTestClient::answerOffers()
{
    // answer waits for gathering in runUntil, which calls this method again. The nested call
    // leaves at once, so a second offer cannot be applied halfway through the first.
    if (m_answering)
        return;
    m_answering = true;
    for (auto it = m_inbox.begin(); it != m_inbox.end();) {
        if (it->value("type").toString() != QLatin1String("subscribeOffer")) {
            ++it;
            continue;
        }
        // Copied and taken out before answering, because messages arriving meanwhile grow the
        // inbox and invalidate its iterators; hence also the fresh start from begin afterwards,
        // which finds offers that came in between.
        const auto offer = *it;
        m_inbox.erase(it);
        answer(offer);
        it = m_inbox.begin();
    }
    m_answering = false;
}

void SfuTestClient::answer(const QJsonObject &offer)
{
    // The first offer creates the peer, and later ones renegotiate it. The handler is connected
    // before the offer is applied, so no pad appears unseen. The closure owns its own shared_ptr
    // and deletes it when the handler goes.
    if (!m_subscribe) {
        m_subscribe = newPeer();
        g_signal_connect_data(
            m_subscribe, "pad-added", G_CALLBACK(padAdded),
            new std::shared_ptr<Receiving>(m_receiving),
            [](gpointer data, GClosure *) {
                delete static_cast<std::shared_ptr<Receiving> *>(data);
            },
            GConnectFlags(0));
    }
    apply(
        m_subscribe, false, GST_WEBRTC_SDP_TYPE_OFFER, offer.value("sdp").toString().toStdString());
    auto *answer = create(m_subscribe, false);
    const auto answerText = text(answer);
    gst_webrtc_session_description_free(answer);
    apply(m_subscribe, true, GST_WEBRTC_SDP_TYPE_ANSWER, answerText);
    if (!awaitGathering(m_subscribe))
        throw std::runtime_error("subscribe gathering did not end");
    send({{"type", "subscribeAnswer"},
        {"sdp", QString::fromStdString(localDescription(m_subscribe))}});
    // Counted once the answer is on its way, so a test that sees the number rise knows that the
    // negotiation got this far.
    ++m_subscribeOffers;
}

// Runs on a GStreamer thread for each new pad, so it works on Receiving and leaves the client's
// other members alone.
void SfuTestClient::padAdded(GstElement *, GstPad *pad, void *data)
{
    auto &receiving = **static_cast<std::shared_ptr<Receiving> *>(data);
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC)
        return;
    GstCaps *caps = gst_pad_get_current_caps(pad);
    // A new pad may not have its caps fixed yet; the query tells what it can carry.
    if (!caps)
        caps = gst_pad_query_caps(pad, nullptr);
    const gchar *media = gst_structure_get_string(gst_caps_get_structure(caps, 0), "media");
    // Whatever is not marked audio is treated as VP8 video.
    const bool audio = media && std::string(media) == "audio";
    gst_caps_unref(caps);
    auto *depay = make(audio ? "rtpopusdepay" : "rtpvp8depay");
    auto *decoder = make(audio ? "opusdec" : "vp8dec");
    auto *sink = make("fakesink");
    g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
    // The depayloader asks upstream for a key frame and holds back frames until one comes, as a
    // late subscriber cannot decode from the middle of the stream.
    if (!audio)
        g_object_set(depay, "request-keyframe", TRUE, "wait-for-keyframe", TRUE, nullptr);
    chain(receiving.pipeline, {depay, decoder, sink});
    // The probe sits behind the depayloader, where packets are whole frames again, and ahead of
    // the decoder.
    if (receiving.key) {
        GstPad *frames = gst_element_get_static_pad(depay, "src");
        auto opener
            = std::make_unique<calls::SfuFrameProbe>(frames, calls::SfuFrameProbe::Direction::Open,
                audio ? calls::SfuFrameCodec::Opus : calls::SfuFrameCodec::Vp8);
        opener->setKey(kKeyIndex, *receiving.key);
        gst_object_unref(frames);
        std::lock_guard lock(receiving.mutex);
        receiving.openers.push_back(std::move(opener));
    }
    GstPad *decoded = gst_element_get_static_pad(decoder, "src");
    gst_pad_add_probe(decoded, GST_PAD_PROBE_TYPE_BUFFER, countBuffer,
        audio ? &receiving.counts->audio : &receiving.counts->video, nullptr);
    gst_object_unref(decoded);
    startAll({sink, decoder, depay});
    GstPad *input = gst_element_get_static_pad(depay, "sink");
    // Linked last: from here data flows, and by now the elements run and the opening and counting
    // probes are in place.
    gst_pad_link(pad, input);
    gst_object_unref(input);
}

} // namespace sfu::test
