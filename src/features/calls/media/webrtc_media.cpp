#include "features/calls/media/webrtc_media.h"

#include "core/diagnostics/global_diagnostics.h"
#include "features/calls/controller/call_latch.h"
#include "features/calls/domain/call_failure.h"
#include "features/calls/media/gst_support.h"
#include "features/calls/media/gst_video_stream.h"
#include "features/calls/media/media_chains.h"
#include "features/calls/media/media_elements.h"
#include "features/calls/media/media_sources.h"
#include "features/calls/media/nice_agent.h"
#include "features/calls/media/webrtcbin_descriptions.h"
#include "features/calls/media/webrtcbin_servers.h"
#include "features/calls/sdp/call_sdp.h"

#include <QLoggingCategory>
#include <QPointer>
#include <cmath>
#include <gst/sdp/sdp.h>
#include <gst/video/video.h>
#include <map>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>
#include <mutex>
#include <qcoro/qcorosignal.h>
#include <sstream>

Q_DECLARE_LOGGING_CATEGORY(lcCallMedia)

namespace calls {

namespace {

using namespace std::chrono_literals;

constexpr auto kGatheringLimit = 6s;
// An engine step answers within milliseconds; this only bounds a wedged engine.
constexpr auto kEngineLimit = 10s;
constexpr auto kReleaseLimit = 2s;
constexpr int kOpusPayload = 111;
// The peer's sending section answers ours with its own payload type, so the receive-only section
// and a first camera use the same one. A camera added beside a receive-only section takes
// another: bundled sections must not repeat one, or a later offer fails caps negotiation.
constexpr int kVideoPayload = 96;
constexpr int kSecondVideoPayload = 98;
constexpr const char *kOpusCaps = "application/x-rtp,media=audio,encoding-name=OPUS,payload=111,"
                                  "clock-rate=48000,encoding-params=(string)2";

std::string videoCaps(int payload)
{
    return "application/x-rtp,media=video,encoding-name=VP8,payload=" + std::to_string(payload)
        + ",clock-rate=90000";
}

[[noreturn]] void throwClosed()
{
    throw std::runtime_error("call media closed");
}

double linearLevel(const GstStructure *structure)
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

} // namespace

// The engine objects and what streaming threads write; owned by the media, reached from
// GStreamer callbacks by a raw pointer that stays valid until the pipeline has stopped.
struct WebRtcMedia::Engine : std::enable_shared_from_this<WebRtcMedia::Engine>
{
    GstElement *pipeline = nullptr;
    GstElement *webrtc = nullptr;
    GstElement *micVolume = nullptr;
    GstElement *micLevel = nullptr;
    GstElement *echoProbe = nullptr; // ours until a playback branch takes it
    GstElement *videoValve = nullptr;
    GstElement *videoEncoder = nullptr;
    GstElement *camera = nullptr; // the running camera's bin
    std::shared_ptr<FrameRelay> cameraRelay;
    std::vector<gulong> handlers;

    std::atomic<double> inputLevel = 0.0;
    std::atomic<double> outputLevel = 0.0;
    std::atomic<long long> packets = 0;
    std::atomic<long long> audioFrames = 0;
    std::atomic<long long> videoFrames = 0;

    std::mutex mutex;
    bool closed = false; // guarded
    double playback = 1.0; // guarded
    std::string outputDevice; // guarded: read where the peer's audio arrives
    std::vector<GstElement *> playbackVolumes; // guarded; owned by the pipeline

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

    void teardown()
    {
        {
            std::lock_guard lock(mutex);
            closed = true;
            playbackVolumes.clear();
        }
        if (pipeline) {
            gst_element_set_state(pipeline, GST_STATE_NULL);
            if (auto *bus = gst_element_get_bus(pipeline)) {
                gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
                gst_object_unref(bus);
            }
        }
        for (const auto handler : handlers)
            g_signal_handler_disconnect(webrtc, handler);
        handlers.clear();
        if (echoProbe)
            gst_object_unref(echoProbe);
        echoProbe = nullptr;
        if (pipeline)
            gst_object_unref(pipeline);
        pipeline = nullptr;
        webrtc = nullptr;
        camera = nullptr;
    }

    static GstBusSyncReply busMessage(GstBus *, GstMessage *message, gpointer data)
    {
        auto *engine = static_cast<Engine *>(data);
        const GstStructure *structure = gst_message_get_structure(message);
        if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ELEMENT && structure
            && gst_structure_has_name(structure, "level")) {
            const double level = linearLevel(structure);
            if (GST_MESSAGE_SRC(message) == GST_OBJECT(engine->micLevel))
                engine->inputLevel = level;
            else
                engine->outputLevel = level;
        } else if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
            GError *error = nullptr;
            gst_message_parse_error(message, &error, nullptr);
            qCWarning(lcCallMedia)
                << "media error from" << GST_OBJECT_NAME(GST_MESSAGE_SRC(message))
                << (error ? error->message : "");
            g_clear_error(&error);
        }
        gst_message_unref(message);
        return GST_BUS_DROP;
    }

    static void gatheringNotified(GstElement *, GParamSpec *, gpointer data)
    {
        static_cast<Engine *>(data)->post([](WebRtcMedia &media) { media.gatheringChanged(); });
    }

    static void connectionNotified(GstElement *webrtc, GParamSpec *, gpointer data)
    {
        GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
        g_object_get(webrtc, "connection-state", &state, nullptr);
        static_cast<Engine *>(data)->post(
            [state](WebRtcMedia &media) { media.connectionStateChanged(int(state)); });
    }

    static void candidateFound(GstElement *, guint, gchar *candidate, gpointer data)
    {
        std::string line = candidate ? candidate : "";
        if (line.find(" typ relay") == std::string::npos)
            return;
        if (line.rfind("a=", 0) != 0)
            line = "a=" + line;
        static_cast<Engine *>(data)->post([line](WebRtcMedia &media) {
            if (media.m_relayCandidates.size() < 32
                && std::find(media.m_relayCandidates.begin(), media.m_relayCandidates.end(), line)
                    == media.m_relayCandidates.end())
                media.m_relayCandidates.push_back(line);
        });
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

    // A remote stream's pad, on a streaming thread: decode it and tell the main loop.
    static void padAdded(GstElement *, GstPad *pad, gpointer data)
    {
        auto *engine = static_cast<Engine *>(data);
        if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC || engine->isClosed())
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
            engine->playAudio(pad);
        else if (kind == "video")
            engine->showVideo(pad);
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
        auto *sink = gst::speaker(output);
        // The echo probe already sits in the pipeline (the canceller looked it up when it
        // started); the first playback path runs through it.
        bool linked = gst::addAndLink(bin,
                          {gst::make("queue"), depay, decoder, gst::make("audioconvert"),
                              gst::make("audioresample"), volume, level})
            && gst::addAndLink(bin, {convert, gst::make("audioresample"), sink})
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
                {gst::make("queue"), depay, gst::make("vp8dec"), gst::make("videoconvert"),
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

WebRtcMedia::WebRtcMedia(bool relayOnly, std::string cameraDeviceId)
    : m_engine(std::make_shared<Engine>())
    , m_relayOnly(relayOnly)
    , m_cameraDeviceId(std::move(cameraDeviceId))
{ }

WebRtcMedia::~WebRtcMedia()
{
    m_closed = true;
    m_engine->teardown();
}

QCoro::Task<std::shared_ptr<WebRtcMedia>> WebRtcMedia::open(std::vector<IceServerConfig> servers,
    bool relayOnly, CallAudioDevices devices, std::string cameraDeviceId, bool capture)
{
    co_await devices.apply();
    if (!gst::ready())
        throw CallFailure("Нет доступа к микрофону.");
    auto media = std::shared_ptr<WebRtcMedia>(new WebRtcMedia(relayOnly, cameraDeviceId));
    auto &engine = *media->m_engine;
    engine.owner = media.get();
    engine.outputDevice = devices.output;
    const auto sources = MediaSources::current();

    engine.pipeline = gst_pipeline_new(nullptr);
    gst_object_ref_sink(engine.pipeline);
    engine.webrtc = gst::make("webrtcbin");
    if (!engine.webrtc)
        throw std::runtime_error("webrtcbin is missing");
    gst_bin_add(GST_BIN(engine.pipeline), engine.webrtc);
    g_object_set(engine.webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE,
        "ice-transport-policy",
        relayOnly ? GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY : GST_WEBRTC_ICE_TRANSPORT_POLICY_ALL,
        nullptr);
    const auto converted = webRtcBinServers(servers);
    if (!converted.stun.empty())
        g_object_set(engine.webrtc, "stun-server", converted.stun.c_str(), nullptr);
    for (const auto &uri : converted.turn) {
        gboolean added = FALSE;
        g_signal_emit_by_name(engine.webrtc, "add-turn-server", uri.c_str(), &added);
        if (!added)
            qCWarning(lcCallMedia) << "webrtcbin refused a relay server";
    }
    gst::configureAgent(engine.webrtc, sources.iceAddresses);

    auto *bus = gst_element_get_bus(engine.pipeline);
    gst_bus_set_sync_handler(bus, Engine::busMessage, &engine, nullptr);
    gst_object_unref(bus);
    engine.handlers = {
        g_signal_connect(engine.webrtc, "pad-added", G_CALLBACK(Engine::padAdded), &engine),
        g_signal_connect(engine.webrtc, "notify::ice-gathering-state",
            G_CALLBACK(Engine::gatheringNotified), &engine),
        g_signal_connect(engine.webrtc, "notify::connection-state",
            G_CALLBACK(Engine::connectionNotified), &engine),
        g_signal_connect(
            engine.webrtc, "on-ice-candidate", G_CALLBACK(Engine::candidateFound), &engine),
    };

    if (capture) {
        gst::MicrophoneChain microphone;
        auto *payloader = gst::make("rtpopuspay");
        if (payloader)
            g_object_set(payloader, "pt", kOpusPayload, nullptr);
        auto *caps = gst::capsFilter(kOpusCaps);
        const bool built = gst::addMicrophone(GST_BIN(engine.pipeline), GST_BIN(engine.pipeline),
                               devices.input, microphone)
            && gst::addAndLink(GST_BIN(engine.pipeline), {payloader, caps})
            && gst_element_link(microphone.encoder, payloader);
        engine.micVolume = microphone.volume;
        engine.micLevel = microphone.level;
        engine.echoProbe = microphone.echoProbe;
        if (!built || !gst_element_link_pads(caps, "src", engine.webrtc, "sink_%u")) {
            co_await media->close();
            throw CallFailure("Нет доступа к микрофону.");
        }
    }
    if (gst_element_set_state(engine.pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        co_await media->close();
        throw CallFailure("Нет доступа к микрофону.");
    }
    co_return media;
}

std::shared_ptr<CallVideoStream> WebRtcMedia::currentRemoteVideo() const
{
    return m_remoteVideo;
}

std::shared_ptr<CallVideoStream> WebRtcMedia::localVideo() const
{
    return m_localVideo;
}

void WebRtcMedia::setMuted(bool muted)
{
    if (!m_closed && m_engine->micVolume)
        g_object_set(m_engine->micVolume, "mute", muted, nullptr);
}

QCoro::Task<void> WebRtcMedia::setSpeaker(bool on)
{
    (void)on; // no loudspeaker route on a desktop
    co_return;
}

namespace {

std::string resolveAudioDevice(const std::string &id, const char *kind)
{
    if (!id.empty())
        return id;
    for (const auto &device : gst::listDevices())
        if (device.kind == kind && !device.id.empty() && device.id != "default")
            return device.id;
    throw CallFailure("Аудиоустройство не найдено.");
}

} // namespace

QCoro::Task<void> WebRtcMedia::selectAudioInput(std::string deviceId)
{
    const auto id = resolveAudioDevice(deviceId, "audioinput");
    if (m_closed || MediaSources::current().testSources)
        co_return;
    // The microphone element is the first of the capture chain: re-open it on the new device.
    GstElement *source = nullptr;
    if (m_engine->micVolume) {
        auto *it = gst_bin_iterate_sources(GST_BIN(m_engine->pipeline));
        GValue item = G_VALUE_INIT;
        while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
            auto *element = GST_ELEMENT(g_value_get_object(&item));
            if (g_object_class_find_property(G_OBJECT_GET_CLASS(element), "device")
                && !GST_OBJECT_FLAG_IS_SET(element, GST_ELEMENT_FLAG_SINK))
                source = GST_ELEMENT(gst_object_ref(element));
            g_value_reset(&item);
        }
        g_value_unset(&item);
        gst_iterator_free(it);
    }
    if (!source)
        co_return;
    gst_element_set_state(source, GST_STATE_NULL);
    g_object_set(source, "device", id.c_str(), nullptr);
    gst_element_sync_state_with_parent(source);
    gst_object_unref(source);
}

QCoro::Task<void> WebRtcMedia::selectAudioOutput(std::string deviceId)
{
    const auto id = resolveAudioDevice(deviceId, "audiooutput");
    // Remote audio that arrives later plays on the new device; a running sink keeps its device
    // until the next call.
    std::lock_guard lock(m_engine->mutex);
    m_engine->outputDevice = id;
    co_return;
}

void WebRtcMedia::gatheringChanged()
{
    GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
    g_object_get(m_engine->webrtc, "ice-gathering-state", &state, nullptr);
    if (state == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE && m_gathering) {
        m_gathering->open();
        m_gathering.reset();
    }
}

void WebRtcMedia::connectionStateChanged(int state)
{
    switch (GstWebRTCPeerConnectionState(state)) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED:
        core::detach(logSelectedPair());
        emit connectionChanged(MediaConnection::connected);
        break;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED:
        emit connectionChanged(MediaConnection::lost);
        break;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED:
        emit connectionChanged(MediaConnection::failed);
        break;
    default:
        emit connectionChanged(MediaConnection::connecting);
        break;
    }
}

void WebRtcMedia::remoteStream(const std::string &kind)
{
    (void)kind; // audio plays by itself; its volume was set on the streaming thread
}

QCoro::Task<void> WebRtcMedia::applyDescription(
    const char *signal, std::string type, std::string sdp, std::string refusal)
{
    GstSDPMessage *message = nullptr;
    if (gst_sdp_message_new_from_text(sdp.c_str(), &message) != GST_SDP_OK)
        throw std::runtime_error("unreadable session description");
    // Freed on every path, a wait that runs out included.
    const std::unique_ptr<GstWebRTCSessionDescription,
        decltype(&gst_webrtc_session_description_free)>
        description(
            gst_webrtc_session_description_new(
                type == "offer" ? GST_WEBRTC_SDP_TYPE_OFFER : GST_WEBRTC_SDP_TYPE_ANSWER, message),
            &gst_webrtc_session_description_free);
    QPointer guard(this);
    const auto engine = m_engine;
    const auto reply = co_await gst::awaitPromise(
        [&](GstPromise *promise) {
            g_signal_emit_by_name(engine->webrtc, signal, description.get(), promise);
        },
        kEngineLimit);
    if (!guard || m_closed)
        throwClosed();
    if (!reply->answered || !reply->error().empty())
        throw std::runtime_error(refusal + reply->error());
}

QCoro::Task<void> WebRtcMedia::setRemote(std::string type, std::string sdp)
{
    const std::string refusal = "the peer's description was refused: ";
    co_await applyDescription("set-remote-description", std::move(type), std::move(sdp), refusal);
}

QCoro::Task<std::string> WebRtcMedia::readLocalDescription()
{
    GstWebRTCSessionDescription *description = nullptr;
    g_object_get(m_engine->webrtc, "local-description", &description, nullptr);
    if (!description)
        throw std::runtime_error("no local description");
    auto text = gst::sdpText(description);
    gst_webrtc_session_description_free(description);
    co_return text;
}

QCoro::Task<std::string> WebRtcMedia::setLocal(std::string type, std::string sdp)
{
    auto gathering = std::make_shared<CallLatch>();
    m_gathering = gathering;
    auto hardened = CallSdp::harden(sdp, m_relayOnly);
    const std::string refusal = "the local description was refused: ";
    QPointer guard(this);
    const auto engine = m_engine;
    co_await applyDescription(
        "set-local-description", std::move(type), std::move(hardened), refusal);

    // A renegotiation that adds no transport gathers nothing: its state stays complete.
    GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
    g_object_get(engine->webrtc, "ice-gathering-state", &state, nullptr);
    if (state != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE && !gathering->isOpen())
        co_await qCoro(gathering.get(), &CallLatch::wasOpened, kGatheringLimit);
    if (!guard || m_closed)
        throwClosed();
    if (m_gathering == gathering)
        m_gathering.reset();

    auto text = CallSdp::harden(co_await readLocalDescription(), m_relayOnly);
    if (m_relayCandidates.empty())
        m_relayCandidates = gst::relayCandidates(text);
    text = gst::withCandidates(text, m_relayCandidates);
    if (m_relayOnly && text.find(" typ relay") == std::string::npos)
        throw CallFailure("Ретранслятор звонков недоступен.");
    co_return text;
}

void WebRtcMedia::ensureVideoSender()
{
    auto &engine = *m_engine;
    if (engine.videoValve)
        return;
    auto *valve = gst::make("valve");
    auto *encoder = gst::make("vp8enc");
    auto *payloader = gst::make("rtpvp8pay");
    const int payload = m_receiveOnlyVideoAdded ? kSecondVideoPayload : kVideoPayload;
    const auto capsText = videoCaps(payload);
    auto *caps = gst::capsFilter(capsText.c_str());
    if (valve)
        g_object_set(valve, "drop", TRUE, nullptr);
    gst::configureVp8Encoder(encoder);
    if (payloader)
        g_object_set(payloader, "pt", payload, nullptr);
    if (!gst::addAndLink(GST_BIN(engine.pipeline), {valve, encoder, payloader, caps}))
        throw std::runtime_error("cannot build the video sender");
    // A requested pad is a sendrecv transceiver that the next offer or answer takes up; its
    // direction never changes after that, the valve gates what it sends.
    if (!gst_element_link_pads(caps, "src", engine.webrtc, "sink_%u"))
        throw std::runtime_error("cannot add the video transceiver");
    for (auto *element : {caps, payloader, encoder, valve})
        gst_element_sync_state_with_parent(element);
    engine.videoValve = valve;
    engine.videoEncoder = encoder;
}

QCoro::Task<std::string> WebRtcMedia::createOffer(bool receiveVideo)
{
    if (m_closed)
        throwClosed();
    auto &engine = *m_engine;
    if (receiveVideo && !engine.videoValve && !m_receiveOnlyVideoAdded) {
        const auto capsText = videoCaps(kVideoPayload);
        auto *caps = gst_caps_from_string(capsText.c_str());
        GstWebRTCRTPTransceiver *transceiver = nullptr;
        g_signal_emit_by_name(engine.webrtc, "add-transceiver",
            GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, caps, &transceiver);
        gst_caps_unref(caps);
        if (transceiver)
            gst_object_unref(transceiver);
        m_receiveOnlyVideoAdded = true;
    }
    QPointer guard(this);
    const auto engineHeld = m_engine;
    const auto reply = co_await gst::awaitPromise(
        [&](GstPromise *promise) {
            g_signal_emit_by_name(engineHeld->webrtc, "create-offer", nullptr, promise);
        },
        kEngineLimit);
    if (!guard || m_closed)
        throwClosed();
    GstWebRTCSessionDescription *offer = nullptr;
    if (reply->reply)
        gst_structure_get(
            reply->reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
    if (!offer)
        throw std::runtime_error("no offer: " + reply->error());
    auto text = gst::sdpText(offer);
    gst_webrtc_session_description_free(offer);
    co_return co_await setLocal("offer", std::move(text));
}

QCoro::Task<std::string> WebRtcMedia::answer(std::string offer)
{
    if (m_closed)
        throwClosed();
    CallSdp::check(offer, m_relayOnly);
    const auto hardened = CallSdp::harden(offer, m_relayOnly);
    // The answer must own its sending video transceiver before it applies an offer with video:
    // the engine cannot turn a receive-only answer into a sending one later.
    if (CallSdp::hasVideo(hardened))
        ensureVideoSender();
    QPointer guard(this);
    co_await setRemote("offer", hardened);
    if (!guard || m_closed)
        throwClosed();
    const auto engine = m_engine;
    const auto reply = co_await gst::awaitPromise(
        [&](GstPromise *promise) {
            g_signal_emit_by_name(engine->webrtc, "create-answer", nullptr, promise);
        },
        kEngineLimit);
    if (!guard || m_closed)
        throwClosed();
    GstWebRTCSessionDescription *answer = nullptr;
    if (reply->reply)
        gst_structure_get(
            reply->reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
    if (!answer)
        throw std::runtime_error("no answer: " + reply->error());
    auto text = gst::sdpText(answer);
    gst_webrtc_session_description_free(answer);
    co_return co_await setLocal("answer", std::move(text));
}

QCoro::Task<void> WebRtcMedia::applyAnswer(std::string answer)
{
    if (m_closed)
        throwClosed();
    CallSdp::check(answer, m_relayOnly);
    co_await setRemote("answer", CallSdp::harden(answer, m_relayOnly));
}

QCoro::Task<void> WebRtcMedia::rollbackOffer()
{
    // The engine refuses a local rollback; a withdrawn offer stays set until the next offer
    // replaces it, which the engine allows from have-local-offer.
    co_return;
}

QCoro::Task<void> WebRtcMedia::startCamera(std::string deviceId)
{
    auto &engine = *m_engine;
    auto camera = gst::cameraChain(deviceId);
    if (!camera.bin)
        throw CallFailure("Нет доступа к камере.");
    try {
        ensureVideoSender();
    } catch (...) {
        gst_object_unref(gst_object_ref_sink(camera.bin));
        throw;
    }
    auto *bin = camera.bin;
    const auto &facing = camera.facingMode;
    const auto &relay = camera.preview;
    gst_bin_add(GST_BIN(engine.pipeline), bin);
    if (!gst_element_link(bin, engine.videoValve)) {
        gst_bin_remove(GST_BIN(engine.pipeline), bin);
        throw CallFailure("Нет доступа к камере.");
    }
    if (!gst_element_sync_state_with_parent(bin)) {
        gst_element_set_state(bin, GST_STATE_NULL);
        gst_bin_remove(GST_BIN(engine.pipeline), bin);
        throw CallFailure("Нет доступа к камере.");
    }
    engine.camera = bin;
    g_object_set(engine.videoValve, "drop", FALSE, nullptr);
    // The peer decodes from a key frame on; a restarted camera does not bring one by itself.
    gst_element_send_event(engine.videoEncoder,
        gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
    m_localVideo = std::make_shared<GstVideoStream>(relay, facing);
    m_facingUser = facing != "environment";
    m_runningCameraId = deviceId;
    co_return;
}

void WebRtcMedia::stopCamera()
{
    auto &engine = *m_engine;
    if (engine.videoValve)
        g_object_set(engine.videoValve, "drop", TRUE, nullptr);
    if (engine.camera) {
        gst_element_set_state(engine.camera, GST_STATE_NULL);
        gst_element_unlink(engine.camera, engine.videoValve);
        gst_bin_remove(GST_BIN(engine.pipeline), engine.camera);
        engine.camera = nullptr;
    }
    if (auto *stream = dynamic_cast<GstVideoStream *>(m_localVideo.get()))
        stream->stop();
    m_localVideo.reset();
    m_runningCameraId.clear();
}

QCoro::Task<void> WebRtcMedia::startVideo()
{
    if (m_closed)
        throwClosed();
    if (m_localVideo)
        co_return;
    co_await startCamera(m_cameraDeviceId);
}

QCoro::Task<void> WebRtcMedia::stopVideo()
{
    if (!m_closed)
        stopCamera();
    co_return;
}

QCoro::Task<void> WebRtcMedia::selectCamera(std::string deviceId)
{
    if (m_closed)
        throwClosed();
    if (!m_localVideo) {
        m_cameraDeviceId = deviceId;
        co_return;
    }
    if (deviceId.empty() && m_cameraDeviceId.empty())
        co_return;
    const auto current = m_runningCameraId.empty() ? m_cameraDeviceId : m_runningCameraId;
    std::string wanted = deviceId;
    if (wanted.empty()) {
        for (const auto &device : gst::listDevices())
            if (device.kind == "videoinput") {
                wanted = device.id;
                break;
            }
    }
    if (current == wanted) {
        m_cameraDeviceId = deviceId;
        co_return;
    }
    stopCamera();
    std::exception_ptr failure;
    try {
        co_await startCamera(deviceId);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // Back on the camera that ran; the failure still reaches the caller.
        try {
            co_await startCamera(current);
        } catch (...) { }
        std::rethrow_exception(failure);
    }
    m_cameraDeviceId = deviceId;
}

QCoro::Task<void> WebRtcMedia::switchCamera()
{
    if (m_closed)
        throwClosed();
    if (!m_localVideo)
        co_return;
    std::vector<MediaDevice> cameras;
    for (auto &device : gst::listDevices())
        if (device.kind == "videoinput")
            cameras.push_back(std::move(device));
    if (cameras.size() < 2)
        throw CallFailure("Нет другой камеры для переключения.");
    const auto current = m_runningCameraId.empty() ? m_cameraDeviceId : m_runningCameraId;
    size_t next = 1;
    for (size_t i = 0; i < cameras.size(); ++i)
        if (cameras[i].id == current || (current.empty() && i == 0)) {
            next = (i + 1) % cameras.size();
            break;
        }
    co_await selectCamera(cameras[next].id);
}

QCoro::Task<void> WebRtcMedia::setPlayback(bool on)
{
    auto &engine = *m_engine;
    std::lock_guard lock(engine.mutex);
    engine.playback = on ? 1.0 : 0.0;
    for (auto *volume : engine.playbackVolumes)
        g_object_set(volume, "volume", engine.playback, nullptr);
    co_return;
}

QCoro::Task<CallAudioStats> WebRtcMedia::audioStats()
{
    const auto &engine = *m_engine;
    co_return CallAudioStats {engine.inputLevel, engine.packets, engine.outputLevel};
}

long long WebRtcMedia::decodedAudioFrames() const
{
    return m_engine->audioFrames;
}

long long WebRtcMedia::decodedVideoFrames() const
{
    return m_engine->videoFrames;
}

QCoro::Task<std::pair<std::string, std::string>> WebRtcMedia::selectedCandidateTypes()
{
    if (m_closed)
        co_return {};
    QPointer guard(this);
    const auto engine = m_engine;
    const auto reply = co_await gst::awaitPromise(
        [&](GstPromise *promise) {
            g_signal_emit_by_name(engine->webrtc, "get-stats", nullptr, promise);
        },
        kEngineLimit);
    if (!guard || m_closed || !reply->reply)
        co_return {};
    // Each field of the reply is one report; the transport names its selected pair.
    struct Walk
    {
        std::string pairId;
        std::map<std::string, const GstStructure *> reports;
    } walk;
    gst_structure_foreach(
        reply->reply,
        [](GQuark field, const GValue *value, gpointer data) -> gboolean {
            auto &w = *static_cast<Walk *>(data);
            if (!GST_VALUE_HOLDS_STRUCTURE(value))
                return TRUE;
            const auto *report = gst_value_get_structure(value);
            w.reports[g_quark_to_string(field)] = report;
            if (const char *pair = gst_structure_get_string(report, "selected-candidate-pair-id"))
                w.pairId = pair;
            return TRUE;
        },
        &walk);
    const auto typeOf = [&](const char *idField) -> std::string {
        const auto pair = walk.reports.find(walk.pairId);
        if (pair == walk.reports.end())
            return {};
        const char *id = gst_structure_get_string(pair->second, idField);
        const auto candidate = id ? walk.reports.find(id) : walk.reports.end();
        if (candidate == walk.reports.end())
            return {};
        const char *text = gst_structure_get_string(candidate->second, "candidate-type");
        return text ? text : "";
    };
    co_return std::pair {typeOf("local-candidate-id"), typeOf("remote-candidate-id")};
}

QCoro::Task<void> WebRtcMedia::logSelectedPair()
{
    QPointer guard(this);
    const auto types = co_await selectedCandidateTypes();
    if (!guard || m_closed)
        co_return;
    // Only the candidate types: the addresses stay out of the log.
    qCInfo(lcCallMedia).noquote().nospace()
        << "the media connected through a " << QString::fromStdString(types.first) << "/"
        << QString::fromStdString(types.second) << " candidate pair";
}

QCoro::Task<void> WebRtcMedia::close()
{
    if (m_closed)
        co_return;
    m_closed = true;
    const auto engine = m_engine;
    qCInfo(lcCallMedia).nospace() << "the media closes after " << engine->audioFrames.load()
                                  << " audio and " << engine->videoFrames.load()
                                  << " video frames of the peer decoded";
    {
        std::lock_guard lock(engine->mutex);
        engine->closed = true;
        engine->playbackVolumes.clear();
    }
    stopCamera();
    if (auto *remote = dynamic_cast<GstVideoStream *>(m_remoteVideo.get()))
        remote->stop();
    m_remoteVideo.reset();
    if (m_gathering) {
        m_gathering->open();
        m_gathering.reset();
    }
    // Release the relay allocations now: a stopped agent would leave them to time out.
    if (engine->webrtc) {
        auto released = std::make_shared<CallLatch>();
        auto *target = new std::weak_ptr<CallLatch>(released);
        const auto done = [](void *data) {
            auto *weak = static_cast<std::weak_ptr<CallLatch> *>(data);
            gst::onMainLoop([held = *weak] {
                if (const auto latch = held.lock())
                    latch->open();
            });
            delete weak;
        };
        if (!gst::closeAgent(engine->webrtc, done, target)) {
            delete target;
        } else {
            const bool relayed = m_relayOnly;
            if (!released->isOpen())
                co_await qCoro(released.get(), &CallLatch::wasOpened, kReleaseLimit);
            if (relayed && released->isOpen())
                qCInfo(lcCallMedia) << "the relay allocations were released";
            else if (relayed)
                qCWarning(lcCallMedia) << "the relay allocations did not confirm their release";
        }
    }
    engine->teardown();
}

QCoro::Task<std::shared_ptr<CallMedia>> openCallMedia(std::vector<IceServerConfig> servers,
    bool relayOnly, CallAudioDevices devices, std::string cameraDeviceId)
{
    co_return co_await WebRtcMedia::open(
        std::move(servers), relayOnly, std::move(devices), std::move(cameraDeviceId));
}

} // namespace calls
