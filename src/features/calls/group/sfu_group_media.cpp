#include "features/calls/group/sfu_group_media.h"

#include "core/diagnostics/global_diagnostics.h"
#include "core/failure/caught.h"
#include "features/calls/controller/call_latch.h"
#include "features/calls/domain/call_failure.h"
#include "features/calls/group/device_key_provider.h"
#include "features/calls/group/sfu_frame_probe.h"
#include "features/calls/group/sfu_vp8_rtp.h"
#include "features/calls/media/gst_support.h"
#include "features/calls/media/gst_video_stream.h"
#include "features/calls/media/media_chains.h"
#include "features/calls/media/media_elements.h"
#include "features/calls/media/webrtcbin_descriptions.h"
#include "features/calls/media/webrtcbin_peer.h"

#include <QHostAddress>
#include <QLoggingCategory>
#include <QTimer>
#include <gst/video/video.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>
#include <mutex>
#include <qcoro/qcorotimer.h>

Q_DECLARE_LOGGING_CATEGORY(lcCallMedia)

namespace calls {

namespace {

using namespace std::chrono_literals;

constexpr int kOpusPayload = 111;
constexpr int kVp8Payload = 96;
constexpr const char *kOpusCaps = "application/x-rtp,media=audio,encoding-name=OPUS,payload=111,"
                                  "clock-rate=48000,encoding-params=(string)2";
constexpr const char *kVp8Caps
    = "application/x-rtp,media=video,encoding-name=VP8,payload=96,clock-rate=90000";
constexpr int kResumeAttempts = 3;
constexpr auto kResumeGap = 1s;

const char *const kNoDevice = "Нет доступа к микрофону или камере.";
const char *const kNoUnit = "Не удалось подключиться к SFU.";

// The media id of the m-line a remote pad of webrtcbin carries. The engine's own association of
// pads with transceivers mixes up bundled streams, so the pad's caps decide: its SSRC where the
// offer lists SSRCs, else its payload type where a single section of its kind has it.
std::string midOf(GstPad *pad, const std::vector<gst::MediaSection> &sections)
{
    GstCaps *caps = gst_pad_get_current_caps(pad);
    if (!caps)
        caps = gst_pad_query_caps(pad, nullptr);
    std::string media;
    guint ssrc = 0;
    gint payload = -1;
    bool hasSsrc = false;
    if (caps && gst_caps_get_size(caps) > 0) {
        const auto *structure = gst_caps_get_structure(caps, 0);
        if (const char *m = gst_structure_get_string(structure, "media"))
            media = m;
        hasSsrc = gst_structure_get_uint(structure, "ssrc", &ssrc);
        gst_structure_get_int(structure, "payload", &payload);
    }
    if (caps)
        gst_caps_unref(caps);
    if (hasSsrc)
        for (const auto &section : sections)
            if (std::find(section.ssrcs.begin(), section.ssrcs.end(), ssrc) != section.ssrcs.end())
                return section.mid;
    const gst::MediaSection *match = nullptr;
    for (const auto &section : sections) {
        if (section.kind != media || payload < 0
            || std::find(section.payloads.begin(), section.payloads.end(), unsigned(payload))
                == section.payloads.end())
            continue;
        if (match)
            return {}; // ambiguous: played by no one rather than by the wrong one
        match = &section;
    }
    return match ? match->mid : std::string();
}

// The engine ties a sent stream to its m-line, in the offer and at the far end, by the SSRC its
// caps announce; without one the unit may take a camera's packets for the microphone's.
std::string withSsrc(const char *caps, guint ssrc)
{
    return std::string(caps) + ",ssrc=(uint)" + std::to_string(ssrc);
}

GstPad *sourcePad(GstElement *element)
{
    return gst_element_get_static_pad(element, "src");
}

void requestKeyFrame(GstElement *element)
{
    gst_element_send_event(
        element, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
}

// Starts elements added to a running pipeline, the sink end first.
void syncStates(std::initializer_list<GstElement *> elements)
{
    std::vector<GstElement *> list(elements);
    for (auto it = list.rbegin(); it != list.rend(); ++it)
        gst_element_sync_state_with_parent(*it);
}

void release(GstElement *&element)
{
    if (element)
        gst_object_unref(element);
    element = nullptr;
}

// Refusals after which no resume can work.
bool finalRefusal(const QString &code)
{
    return code == QLatin1String("unauthorized") || code == QLatin1String("resumeRefused")
        || code == QLatin1String("replaced") || code == QLatin1String("roomFull");
}

std::optional<std::string> refusalOf(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const SfuSignal::Refused &refused) {
        return refused.code;
    } catch (...) {
        return std::nullopt;
    }
}

struct DecodedFrames
{
    std::atomic<long long> audio = 0;
    std::atomic<long long> video = 0;
};

} // namespace

// A remote track's playback, built on a streaming thread when its pad appears.
struct SfuGroupMedia::RemoteBranch
{
    ~RemoteBranch()
    {
        release(valve);
        release(depay);
    }

    std::string mid;
    SfuOfferedTrack track;
    std::unique_ptr<SfuFrameProbe> opener;
    GstElement *valve = nullptr; // referenced
    GstElement *depay = nullptr; // referenced: key-frame requests start there
    std::shared_ptr<FrameRelay> relay; // video only
    std::shared_ptr<GstVideoStream> video; // made on the main loop
    bool live = true; // the unit still lists its m-line
    bool open = false;
};

// One camera publication: the camera's bin ahead of a gate, an encoder, its sealer and the
// payloader on an m-line of its own.
struct SfuGroupMedia::VideoSender
{
    ~VideoSender()
    {
        if (preview)
            preview->stop();
        release(valve);
        release(encoder);
    }

    GstElement *camera = nullptr; // owned by the pipeline while it runs
    GstElement *valve = nullptr; // referenced
    GstElement *encoder = nullptr; // referenced
    GstPad *sink = nullptr; // webrtcbin's, owned by it
    std::unique_ptr<SfuFrameProbe> sealer;
    std::shared_ptr<GstVideoStream> preview;
    std::string mid;
    std::string trackId;
    bool published = false;
    bool open = false;
};

// What the streaming threads touch; reached from them by a shared pointer.
struct SfuGroupMedia::Engine : std::enable_shared_from_this<SfuGroupMedia::Engine>
{
    std::mutex mutex;
    std::map<std::string, SfuOfferedTrack> offered; // guarded: mid -> track
    std::vector<gst::MediaSection> offeredSections; // guarded: of the unit's last offer
    // guarded: each keyed sender's newest frame key and index, so that a new track opens its
    // first frame already
    std::map<std::string, std::pair<int, std::shared_ptr<const SfuFrameKey>>> senderKeys;
    std::string outputDevice; // guarded
    GstElement *echoProbe = nullptr; // guarded: the first audio playback takes it
    bool closed = false; // guarded
    // guarded: frames decoded per sender, kept across resumes, so that a bug report tells whose
    // media played and whose did not
    std::map<std::string, std::shared_ptr<DecodedFrames>> decoded;
    bool sealed = true; // false only in the clear benchmark; fixed before any connection
    QPointer<SfuGroupMedia> owner; // main loop only

    // Engine-side elements of the current publish connection; main loop only.
    GstElement *micSource = nullptr;
    GstElement *micVolume = nullptr;
    GstElement *audioValve = nullptr;
    bool audioOpen = false;

    ~Engine()
    {
        if (echoProbe)
            gst_object_unref(echoProbe);
    }

    void post(std::function<void(SfuGroupMedia &)> fn)
    {
        gst::onMainLoop([weak = weak_from_this(), fn = std::move(fn)] {
            const auto engine = weak.lock();
            if (engine && engine->owner && !engine->owner->m_closed)
                fn(*engine->owner);
        });
    }

    // One decoder's count, owned by its probe: the probe may fire until its pipeline stops,
    // after the branch itself has gone.
    struct DecoderCount
    {
        std::weak_ptr<Engine> engine;
        std::shared_ptr<DecodedFrames> frames;
        std::string identity;
        bool video = false;
        std::atomic<bool> first = true;
    };

    static GstPadProbeReturn countDecoded(GstPad *, GstPadProbeInfo *, gpointer data)
    {
        auto *count = static_cast<DecoderCount *>(data);
        (count->video ? count->frames->video : count->frames->audio)++;
        if (count->first.exchange(false))
            if (const auto engine = count->engine.lock())
                engine->post([identity = count->identity, video = count->video](SfuGroupMedia &) {
                    qCInfo(lcCallMedia).noquote().nospace()
                        << "the group media decodes " << QString::fromStdString(identity) << "'s "
                        << (video ? "video" : "audio");
                });
        return GST_PAD_PROBE_OK;
    }

    std::shared_ptr<DecodedFrames> decodedFrom(const std::string &identity)
    {
        std::lock_guard lock(mutex);
        auto &frames = decoded[identity];
        if (!frames)
            frames = std::make_shared<DecodedFrames>();
        return frames;
    }

    // A pad of the subscribe connection, on a streaming thread.
    void remotePad(GstElement *pipeline, GstPad *pad)
    {
        std::optional<SfuOfferedTrack> track;
        GstElement *probe = nullptr;
        std::string output;
        std::string mid;
        {
            std::lock_guard lock(mutex);
            if (closed)
                return;
            mid = midOf(pad, offeredSections);
            if (const auto it = offered.find(mid); it != offered.end())
                track = it->second;
            if (track && track->kind == "audio")
                std::swap(probe, echoProbe);
            output = outputDevice;
        }
        auto *bin = GST_BIN(pipeline);
        auto *queue = gst::make("queue");
        auto branch = std::make_shared<RemoteBranch>();
        branch->mid = mid;
        std::vector<GstElement *> elements; // in stream order
        GstElement *decoder = nullptr;
        bool built = false;
        if (track && track->kind == "audio") {
            branch->track = *track;
            branch->depay = gst::make("rtpopusdepay");
            branch->valve = gst::make("valve");
            decoder = gst::make("opusdec");
            auto *resample = gst::make("audioresample");
            auto *convert = gst::make("audioconvert");
            auto *sink = gst::speaker(output);
            elements = {queue, branch->depay, branch->valve, decoder, gst::make("audioconvert"),
                resample, convert, gst::make("audioresample"), sink};
            built = gst::addAndLink(bin,
                        {elements[0], elements[1], elements[2], elements[3], elements[4], resample})
                && gst::addAndLink(bin, {convert, elements[7], sink})
                // The echo canceller hears the first remote voice through its probe.
                && (probe ? gst_element_link_many(resample, probe, convert, nullptr)
                          : gst_element_link(resample, convert));
        } else if (track && track->kind == "video") {
            branch->track = *track;
            branch->depay = gst::sealedVp8Depayloader();
            branch->valve = gst::make("valve");
            decoder = gst::make("vp8dec");
            auto *sink = gst::make("appsink");
            elements = {queue, branch->depay, branch->valve, decoder, gst::make("videoconvert"),
                gst::capsFilter("video/x-raw,format=RGBx"), sink};
            built = gst::addAndLink(bin,
                {elements[0], elements[1], elements[2], elements[3], elements[4], elements[5],
                    sink});
            if (built) {
                branch->relay = std::make_shared<FrameRelay>();
                FrameRelay::attach(branch->relay, sink);
            }
        }
        if (probe)
            gst_object_unref(probe);
        if (!built) {
            // Whatever the unit sends on an m-line it did not list is thrown away.
            if (!track && queue)
                gst_object_unref(gst_object_ref_sink(queue));
            auto *sink = gst::make("fakesink");
            if (sink && gst_bin_add(bin, sink)) {
                gst_element_sync_state_with_parent(sink);
                auto *target = gst_element_get_static_pad(sink, "sink");
                gst_pad_link(pad, target);
                gst_object_unref(target);
            }
            branch->depay = nullptr;
            branch->valve = nullptr;
            post([mid, listed = track.has_value()](SfuGroupMedia &) {
                qCInfo(lcCallMedia).noquote()
                    << "a stream of the media unit is thrown away: m-line"
                    << QString::fromStdString(mid.empty() ? std::string("unknown") : mid)
                    << (listed ? "could not be played" : "was not listed");
            });
            return;
        }
        gst_object_ref(branch->valve);
        gst_object_ref(branch->depay);
        g_object_set(branch->valve, "drop", TRUE, nullptr);
        if (branch->track.kind == "video")
            g_object_set(decoder, "max-errors", -1, nullptr);
        if (sealed) {
            auto *opened = sourcePad(branch->depay);
            branch->opener = std::make_unique<SfuFrameProbe>(opened, SfuFrameProbe::Direction::Open,
                branch->track.kind == "audio" ? SfuFrameCodec::Opus : SfuFrameCodec::Vp8);
            gst_object_unref(opened);
            std::lock_guard lock(mutex);
            if (const auto key = senderKeys.find(branch->track.identity); key != senderKeys.end())
                branch->opener->setKey(key->second.first, *key->second.second);
        }
        auto *decoded = sourcePad(decoder);
        auto *count = new DecoderCount {weak_from_this(), decodedFrom(branch->track.identity),
            branch->track.identity, branch->track.kind == "video"};
        gst_pad_add_probe(decoded, GST_PAD_PROBE_TYPE_BUFFER, countDecoded, count,
            [](gpointer data) { delete static_cast<DecoderCount *>(data); });
        gst_object_unref(decoded);
        // Start from the sink end so no element pushes into a stopped one, then feed the branch.
        for (auto it = elements.rbegin(); it != elements.rend(); ++it)
            gst_element_sync_state_with_parent(*it);
        auto *target = gst_element_get_static_pad(queue, "sink");
        if (gst_pad_link(pad, target) != GST_PAD_LINK_OK)
            qCWarning(lcCallMedia) << "cannot link a remote track";
        gst_object_unref(target);
        post([branch](SfuGroupMedia &media) { media.remoteBranch(branch); });
    }
};

SfuGroupMedia::SfuGroupMedia(bool video, std::string cameraDeviceId, CallAudioDevices devices)
    : m_engine(std::make_shared<Engine>())
    , m_devices(std::move(devices))
    , m_cameraDeviceId(std::move(cameraDeviceId))
    , m_videoWanted(video)
{
    m_engine->owner = this;
    m_engine->outputDevice = m_devices.output;
    QObject::connect(&m_signal, &SfuSignal::message, this, &SfuGroupMedia::unitMessage);
    QObject::connect(&m_signal, &SfuSignal::lost, this, &SfuGroupMedia::connectionLost);
}

SfuGroupMedia::~SfuGroupMedia()
{
    m_closed = true;
    {
        std::lock_guard lock(m_engine->mutex);
        m_engine->closed = true;
    }
    m_signal.drop();
    m_branches.clear();
    m_audioSealer.reset();
    m_video.reset();
    m_retiredVideo.clear();
    m_publisher.reset();
    m_subscriber.reset();
    release(m_engine->audioValve);
    release(m_engine->micVolume);
    release(m_engine->micSource);
}

QCoro::Task<std::shared_ptr<SfuGroupMedia>> SfuGroupMedia::open(
    bool video, std::string cameraDeviceId, CallAudioDevices devices)
{
    co_await devices.apply();
    if (!gst::ready())
        throw CallFailure(kNoDevice);
    // The capture itself starts with the connections; here only whether the devices are there.
    auto *microphone = gst::microphone(devices.input);
    if (!microphone)
        throw CallFailure(kNoDevice);
    gst_object_unref(gst_object_ref_sink(microphone));
    if (video) {
        std::string facing;
        auto *camera = gst::camera(cameraDeviceId, &facing);
        if (!camera)
            throw CallFailure(kNoDevice);
        gst_object_unref(gst_object_ref_sink(camera));
    }
    co_return std::shared_ptr<SfuGroupMedia>(
        new SfuGroupMedia(video, std::move(cameraDeviceId), std::move(devices)));
}

QCoro::Task<std::shared_ptr<SfuGroupMedia>> SfuGroupMedia::openInClearForBenchmark(
    bool video, CallAudioDevices devices)
{
    auto opening = open(video, {}, std::move(devices));
    auto media = co_await std::move(opening);
    media->m_engine->sealed = false;
    co_return media;
}

QCoro::Task<bool> SfuGroupMedia::supported()
{
    if (!gst::ready())
        co_return false;
    for (const char *factory : {"webrtcbin", "opusenc", "opusdec", "vp8enc", "vp8dec", "rtpopuspay",
             "rtpopusdepay", "valve"}) {
        auto *found = gst_element_factory_find(factory);
        if (!found)
            co_return false;
        gst_object_unref(found);
    }
    try {
        auto creating = DeviceKeyProvider::create();
        auto provider = co_await std::move(creating);
        provider->dispose();
    } catch (const std::exception &) {
        co_return false;
    }
    co_return true;
}

void SfuGroupMedia::pulse()
{
    if (!m_closed)
        emit connectionChanged();
}

bool SfuGroupMedia::connected() const
{
    return m_joined && !m_closed && !m_failed && !m_disconnected && !m_reconnecting
        && m_signal.isOpen();
}

bool SfuGroupMedia::encrypted() const
{
    return connected() && !m_awaitingKeys && m_engine->sealed;
}

long long SfuGroupMedia::decodedAudioFrames() const
{
    long long frames = 0;
    for (const auto &[identity, decoded] : decodedFrames())
        frames += decoded.first;
    return frames;
}

long long SfuGroupMedia::decodedVideoFrames() const
{
    long long frames = 0;
    for (const auto &[identity, decoded] : decodedFrames())
        frames += decoded.second;
    return frames;
}

std::map<std::string, std::pair<long long, long long>> SfuGroupMedia::decodedFrames() const
{
    std::map<std::string, std::pair<long long, long long>> frames;
    std::lock_guard lock(m_engine->mutex);
    for (const auto &[identity, decoded] : m_engine->decoded)
        frames[identity] = {decoded->audio.load(), decoded->video.load()};
    return frames;
}

void SfuGroupMedia::logDecoded(const char *when) const
{
    for (const auto &[identity, frames] : decodedFrames())
        qCInfo(lcCallMedia).noquote().nospace()
            << when << ' ' << frames.first << " audio and " << frames.second
            << " video frames from " << QString::fromStdString(identity);
}

std::uint64_t SfuGroupMedia::droppedFrames() const
{
    std::uint64_t dropped = 0;
    for (const auto &branch : m_branches)
        if (branch->opener)
            dropped += branch->opener->dropped();
    return dropped;
}

std::vector<std::string> SfuGroupMedia::subscribedTracks() const
{
    return {m_subscribed.begin(), m_subscribed.end()};
}

QCoro::Task<void> SfuGroupMedia::serial(std::function<QCoro::Task<void>()> step)
{
    auto previous = m_chainTail;
    auto mine = std::make_shared<CallLatch>();
    m_chainTail = mine;
    if (previous && !previous->isOpen())
        co_await previous->wait();
    auto failure = std::make_shared<std::exception_ptr>();
    if (!m_closed)
        co_await core::caught(step(), failure);
    mine->open();
    if (*failure)
        std::rethrow_exception(*failure);
}

// Connecting

QCoro::Task<void> SfuGroupMedia::initialize(SfuTicket ticket, std::string identity)
{
    QPointer guard(this);
    m_ownIdentity = std::move(identity);
    m_ticket = std::move(ticket);
    auto creating = DeviceKeyProvider::create();
    auto provider = co_await std::move(creating);
    if (!guard || m_closed) {
        provider->dispose();
        co_return;
    }
    m_keys = provider;
    auto failure = std::make_shared<std::exception_ptr>();
    co_await core::caught(connect(false), failure);
    if (!guard)
        co_return;
    if (*failure) {
        try {
            std::rethrow_exception(*failure);
        } catch (const std::exception &e) {
            qCInfo(lcCallMedia) << "the media unit was not joined:" << e.what();
        }
        co_await close();
        throw CallFailure(kNoUnit);
    }
    m_joined = true;
    pulse();
}

QCoro::Task<void> SfuGroupMedia::connect(bool resume)
{
    QPointer guard(this);
    const QUrl url(QString::fromStdString(m_ticket.url));
    const std::string session = resume ? m_session : std::string();
    auto joining = m_signal.join(url, m_ticket.token, session);
    auto joined = co_await std::move(joining);
    if (!guard || m_closed)
        throw std::runtime_error("the media closed");
    if (joined.room != m_ticket.room || joined.identity != m_ownIdentity
        || (resume && joined.session != m_session)) {
        m_signal.leave();
        throw CallFailure(kNoUnit);
    }
    m_session = joined.session;
    m_servers = joined.iceServers;
    m_remote.clear();
    m_subscribed.clear();
    for (const auto &participant : joined.participants) {
        if (participant.identity == m_ownIdentity)
            continue;
        auto &tracks = m_remote[participant.identity];
        for (const auto &track : participant.tracks)
            tracks[track.trackId] = track;
    }
    co_await buildConnections();
}

QCoro::Task<void> SfuGroupMedia::buildConnections()
{
    QPointer guard(this);
    co_await releaseConnections();
    if (!guard || m_closed)
        throw std::runtime_error("the media closed");
    // Relay only, unless the unit names no relay and lives on this very host (the loopback
    // test set-up): then there is no address to hide from anyone.
    bool relayOnly = true;
    bool turn = false;
    for (const auto &server : m_servers)
        for (const auto &url : server.urls)
            turn = turn || url.rfind("turn:", 0) == 0 || url.rfind("turns:", 0) == 0;
    const QUrl unit(QString::fromStdString(m_ticket.url));
    if (!turn && unit.scheme() == QLatin1String("ws") && QHostAddress(unit.host()).isLoopback())
        relayOnly = false;
    m_subscriber = WebRtcBinPeer::create(m_servers, relayOnly);
    m_publisher = WebRtcBinPeer::create(m_servers, relayOnly);
    if (!m_subscriber || !m_publisher)
        throw std::runtime_error("webrtcbin is missing");
    auto *subscribePipeline = m_subscriber->pipeline();
    m_subscriber->onRemotePad([weak = std::weak_ptr(m_engine), subscribePipeline](GstPad *pad) {
        if (const auto engine = weak.lock())
            engine->remotePad(subscribePipeline, pad);
    });
    for (auto *peer : {m_subscriber.get(), m_publisher.get()})
        QObject::connect(peer, &WebRtcBinPeer::broken, this, [this, peer] {
            if (peer != m_publisher.get() && peer != m_subscriber.get())
                return;
            qCInfo(lcCallMedia) << "a connection to the media unit broke";
            m_signal.drop();
            connectionLost({});
        });

    // The microphone: encoded, sealed, gated, packetised.
    auto *pipeline = GST_BIN(m_publisher->pipeline());
    gst::MicrophoneChain microphone;
    auto *valve = gst::make("valve");
    auto *payloader = gst::make("rtpopuspay");
    const auto audioSsrc = g_random_int();
    auto *caps = gst::capsFilter(withSsrc(kOpusCaps, audioSsrc).c_str());
    if (valve)
        g_object_set(valve, "drop", TRUE, nullptr);
    if (payloader)
        g_object_set(payloader, "pt", kOpusPayload, "ssrc", audioSsrc, nullptr);
    const bool built
        = gst::addMicrophone(pipeline, GST_BIN(subscribePipeline), m_devices.input, microphone)
        && gst::addAndLink(pipeline, {valve, payloader, caps})
        && gst_element_link(microphone.encoder, valve);
    GstPad *sink
        = built ? gst_element_request_pad_simple(m_publisher->webrtc(), "sink_%u") : nullptr;
    auto *capsSource = built ? gst_element_get_static_pad(caps, "src") : nullptr;
    const bool linked = sink && capsSource && gst_pad_link(capsSource, sink) == GST_PAD_LINK_OK;
    if (capsSource)
        gst_object_unref(capsSource);
    if (sink)
        gst_object_unref(sink); // webrtcbin keeps its pad
    if (!linked) {
        if (microphone.echoProbe)
            gst_object_unref(microphone.echoProbe);
        throw CallFailure(kNoDevice);
    }
    {
        std::lock_guard lock(m_engine->mutex);
        if (m_engine->echoProbe)
            gst_object_unref(m_engine->echoProbe);
        m_engine->echoProbe = microphone.echoProbe;
        m_engine->offered.clear();
    }
    m_engine->micSource = GST_ELEMENT(gst_object_ref(microphone.source));
    m_engine->micVolume = GST_ELEMENT(gst_object_ref(microphone.volume));
    m_engine->audioValve = GST_ELEMENT(gst_object_ref(valve));
    m_engine->audioOpen = false;
    if (m_engine->sealed) {
        auto *encoded = sourcePad(microphone.encoder);
        m_audioSealer = std::make_unique<SfuFrameProbe>(
            encoded, SfuFrameProbe::Direction::Seal, SfuFrameCodec::Opus);
        gst_object_unref(encoded);
    }
    m_audioPublished = false;
    m_publishedSections = 0;
    m_audioMid.clear();
    m_audioTrackId.clear();
    m_videoReady = false;
    if (m_videoWanted && !addCameraSender())
        qCWarning(lcCallMedia) << "the camera did not start with the group media";
    if (!m_subscriber->start() || !m_publisher->start())
        throw CallFailure(kNoDevice);
}

QCoro::Task<void> SfuGroupMedia::releaseConnections()
{
    {
        std::lock_guard lock(m_engine->mutex);
        m_engine->offered.clear();
        m_engine->senderKeys.clear();
        if (m_engine->echoProbe)
            gst_object_unref(m_engine->echoProbe);
        m_engine->echoProbe = nullptr;
    }
    for (const auto &branch : m_branches)
        if (branch->video)
            branch->video->stop();
    m_branches.clear();
    m_audioSealer.reset();
    m_video.reset();
    m_retiredVideo.clear();
    release(m_engine->audioValve);
    release(m_engine->micVolume);
    release(m_engine->micSource);
    auto publisher = std::move(m_publisher);
    auto subscriber = std::move(m_subscriber);
    // The publisher first: its echo canceller lets go of the probe in the subscriber.
    if (publisher)
        co_await publisher->close();
    if (subscriber)
        co_await subscriber->close();
}

// Publishing

bool SfuGroupMedia::addCameraSender()
{
    if (m_video || !m_publisher)
        return m_video != nullptr;
    auto camera = gst::cameraChain(m_cameraDeviceId);
    if (!camera.bin)
        return false;
    auto sender = std::make_unique<VideoSender>();
    auto *pipeline = GST_BIN(m_publisher->pipeline());
    auto *valve = gst::make("valve");
    auto *encoder = gst::make("vp8enc");
    auto *payloader = gst::sealedVp8Payloader();
    const auto videoSsrc = g_random_int();
    auto *caps = gst::capsFilter(withSsrc(kVp8Caps, videoSsrc).c_str());
    if (valve)
        g_object_set(valve, "drop", TRUE, nullptr);
    // Key frames mostly on request: a subscriber's request comes back through the unit.
    gst::configureVp8Encoder(encoder);
    if (payloader)
        g_object_set(payloader, "pt", kVp8Payload, "ssrc", videoSsrc, nullptr);
    if (!gst::addAndLink(pipeline, {valve, encoder, payloader, caps})) {
        gst_object_unref(gst_object_ref_sink(camera.bin));
        return false;
    }
    sender->sink = gst_element_request_pad_simple(m_publisher->webrtc(), "sink_%u");
    auto *capsSource = gst_element_get_static_pad(caps, "src");
    const bool linked = sender->sink && gst_pad_link(capsSource, sender->sink) == GST_PAD_LINK_OK;
    gst_object_unref(capsSource);
    if (sender->sink)
        gst_object_unref(sender->sink);
    gst_bin_add(pipeline, camera.bin);
    if (!linked || !gst_element_link(camera.bin, valve)) {
        gst_bin_remove(pipeline, camera.bin);
        return false;
    }
    sender->camera = camera.bin;
    sender->valve = GST_ELEMENT(gst_object_ref(valve));
    sender->encoder = GST_ELEMENT(gst_object_ref(encoder));
    if (m_engine->sealed) {
        auto *encoded = sourcePad(encoder);
        sender->sealer = std::make_unique<SfuFrameProbe>(
            encoded, SfuFrameProbe::Direction::Seal, SfuFrameCodec::Vp8);
        gst_object_unref(encoded);
    }
    sender->preview = std::make_shared<GstVideoStream>(camera.preview, camera.facingMode);
    syncStates({camera.bin, valve, encoder, payloader, caps});
    m_video = std::move(sender);
    applyKeys();
    return true;
}

void SfuGroupMedia::removeCamera()
{
    if (!m_video)
        return;
    auto sender = std::move(m_video);
    g_object_set(sender->valve, "drop", TRUE, nullptr);
    if (!sender->trackId.empty())
        m_signal.unpublish(sender->trackId);
    if (sender->camera && m_publisher) {
        gst_element_set_state(sender->camera, GST_STATE_NULL);
        gst_element_unlink(sender->camera, sender->valve);
        gst_bin_remove(GST_BIN(m_publisher->pipeline()), sender->camera);
    }
    sender->camera = nullptr;
    if (sender->preview)
        sender->preview->stop();
    sender->preview.reset();
    if (sender->sealer)
        sender->sealer->clearKeys();
    m_videoReady = false;
    // Its m-line stays, gated: the unit never reuses one, and neither do we.
    m_retiredVideo.push_back(std::move(sender));
}

QCoro::Task<void> SfuGroupMedia::publish()
{
    QPointer guard(this);
    const auto publisher = m_publisher.get();
    auto offering = publisher->offer();
    auto offer = co_await std::move(offering);
    if (!guard || m_closed || publisher != m_publisher.get())
        throw std::runtime_error("the publish connection went away");
    // The engine appends a section per new sender, in the order the senders came: the
    // microphone before any camera.
    const auto sections = gst::mediaSections(offer);
    std::vector<SfuPublishedMid> mids;
    bool audioWanted = !m_audioPublished;
    bool videoWanted = m_video && !m_video->published;
    for (std::size_t i = m_publishedSections; i < sections.size(); ++i) {
        const auto &section = sections[i];
        if (section.mid.empty())
            continue;
        if (audioWanted && section.kind == "audio") {
            m_audioMid = section.mid;
            mids.push_back({m_audioMid, "audio"});
            audioWanted = false;
        } else if (videoWanted && section.kind == "video") {
            m_video->mid = section.mid;
            mids.push_back({m_video->mid, "video"});
            videoWanted = false;
        }
    }
    if (audioWanted || videoWanted)
        throw std::runtime_error("the offer lacks a section for a new track");
    auto publishing = m_signal.publish(offer, mids);
    auto answer = co_await std::move(publishing);
    if (!guard || m_closed || publisher != m_publisher.get())
        throw std::runtime_error("the publish connection went away");
    auto accepting = publisher->acceptAnswer(answer);
    co_await std::move(accepting);
    if (!guard || m_closed || publisher != m_publisher.get())
        throw std::runtime_error("the publish connection went away");
    m_audioPublished = true;
    if (m_video)
        m_video->published = true;
    m_publishedSections = sections.size();
}

QCoro::Task<void> SfuGroupMedia::publishCamera()
{
    co_await publish();
}

// Keys

QCoro::Task<void> SfuGroupMedia::configureKeys(
    std::map<std::string, core::SecretBytes> keys, std::int64_t epoch)
{
    const int generation = m_suspendGeneration;
    auto copies = std::make_shared<std::map<std::string, core::SecretBytes>>();
    for (const auto &entry : keys)
        copies->emplace(entry.first, entry.second.copy());
    QPointer guard(this);
    auto failure = std::make_shared<std::exception_ptr>();
    auto step = [this, copies, epoch, generation]() -> QCoro::Task<void> {
        if (m_suspendGeneration != generation)
            co_return;
        co_await setKeys(copies, epoch, true, generation);
    };
    co_await core::caught(serial(step), failure);
    copies->clear(); // each copy wipes itself
    if (!*failure)
        co_return;
    if (guard && !m_closed)
        suspend();
    std::rethrow_exception(*failure);
}

QCoro::Task<void> SfuGroupMedia::setKeys(
    std::shared_ptr<std::map<std::string, core::SecretBytes>> keys, std::int64_t epoch, bool forced,
    int generation)
{
    if ((!forced && m_awaitingKeys) || m_closed || m_failed || !m_keys || !connected())
        co_return;
    QPointer guard(this);
    const int reconnectGeneration = m_reconnectGeneration;
    const auto own = keys->find(m_ownIdentity);
    if (own == keys->end() || own->second.size() != SfuFrameKey::kRawKeySize || keys->size() < 2)
        co_return;
    if (epoch < m_currentEpoch || epoch < 0 || epoch >= DeviceKeyProvider::kKeyRingSize)
        throw CallFailure("Недопустимая эпоха шифрования медиа.");
    for (auto it = m_currentKeys.begin(); it != m_currentKeys.end();) {
        if (keys->contains(it->first)) {
            ++it;
            continue;
        }
        m_keys->forget(it->first);
        it = m_currentKeys.erase(it); // the stored copy wipes itself
    }
    // Every byte is compared before a change is reported.
    for (auto it = keys->begin(); it != keys->end(); ++it) {
        const auto stored = m_currentKeys.find(it->first);
        if (epoch != m_currentEpoch || stored == m_currentKeys.end())
            continue;
        if (stored->second.size() != it->second.size() || !(stored->second == it->second))
            throw CallFailure("Ключ изменён внутри эпохи.");
    }
    for (auto it = keys->begin(); it != keys->end(); ++it) {
        if (epoch == m_currentEpoch && m_currentKeys.contains(it->first))
            continue;
        const auto provider = m_keys;
        auto installing = provider->setRawKey(it->second.copy(), int(epoch), it->first);
        co_await std::move(installing);
        if (!guard || m_closed)
            co_return;
        m_currentKeys.insert_or_assign(it->first, it->second.copy());
    }
    if (!m_awaitingKeys && epoch == m_activeEpoch && reconnectGeneration == m_activeGeneration) {
        syncSubscriptions();
        applyRemoteEnabling();
        co_return;
    }
    m_currentEpoch = epoch;
    m_keyedSenders.clear();
    for (const auto &entry : *keys)
        if (entry.first != m_ownIdentity)
            m_keyedSenders.insert(entry.first);
    if (!m_audioPublished || (m_video && !m_video->published)) {
        co_await publish();
        if (!guard || m_closed)
            co_return;
    }
    applyKeys();
    if (connected() && m_reconnectGeneration == reconnectGeneration
        && m_suspendGeneration == generation) {
        m_activeEpoch = epoch;
        m_activeGeneration = reconnectGeneration;
        m_videoReady = m_video && m_video->published;
        m_awaitingKeys = false;
        qCInfo(lcCallMedia).nospace() << "the group media runs on epoch " << epoch << " for "
                                      << m_keyedSenders.size() << " other members";
        logDecoded("the group media decoded so far");
        applyLocalEnabling();
        applyRemoteEnabling();
        syncSubscriptions();
        pulse();
    }
}

void SfuGroupMedia::applyKeys()
{
    if (!m_keys)
        return;
    const auto install = [this](SfuFrameProbe &probe, const std::string &identity) {
        const auto key = m_keys->frameKey(identity);
        if (!key)
            return;
        try {
            probe.setKey(m_keys->latestIndex(identity), *key);
        } catch (const std::exception &) {
            // An opener already past this index keeps what it has.
        }
    };
    {
        std::lock_guard lock(m_engine->mutex);
        m_engine->senderKeys.clear();
        for (const auto &identity : m_keyedSenders)
            if (auto key = m_keys->frameKey(identity))
                m_engine->senderKeys[identity] = {m_keys->latestIndex(identity), std::move(key)};
    }
    if (m_audioSealer)
        install(*m_audioSealer, m_ownIdentity);
    if (m_video && m_video->sealer)
        install(*m_video->sealer, m_ownIdentity);
    for (const auto &branch : m_branches)
        if (branch->opener && branch->track.identity != m_ownIdentity)
            install(*branch->opener, branch->track.identity);
}

// Enabling

void SfuGroupMedia::applyLocalEnabling()
{
    const bool allowed = connected() && !m_awaitingKeys && !m_held;
    auto &engine = *m_engine;
    if (engine.audioValve) {
        g_object_set(engine.audioValve, "drop", !allowed, nullptr);
        g_object_set(engine.micVolume, "mute", m_muted || !allowed, nullptr);
        engine.audioOpen = allowed;
    }
    if (m_video) {
        const bool open = allowed && m_cameraWanted && m_videoReady;
        g_object_set(m_video->valve, "drop", !open, nullptr);
        // Whoever receives decodes from a key frame on; a reopened gate does not bring one.
        if (open && !m_video->open)
            requestKeyFrame(m_video->encoder);
        m_video->open = open;
    }
}

bool SfuGroupMedia::canReceive(const std::string &identity, const SfuTrackInfo &track) const
{
    return !m_closed && !m_awaitingKeys && !m_held && connected()
        && m_keyedSenders.contains(identity) && track.encryption == "gcm";
}

void SfuGroupMedia::applyRemoteEnabling()
{
    for (const auto &branch : m_branches) {
        bool open = false;
        if (branch->live) {
            const auto participant = m_remote.find(branch->track.identity);
            if (participant != m_remote.end()) {
                const auto track = participant->second.find(branch->track.trackId);
                open = track != participant->second.end()
                    && canReceive(branch->track.identity, track->second);
            }
        }
        g_object_set(branch->valve, "drop", !open, nullptr);
        if (open && !branch->open && branch->track.kind == "video")
            requestKeyFrame(branch->depay);
        branch->open = open;
    }
}

void SfuGroupMedia::syncSubscriptions()
{
    if (m_closed || !connected() || (m_awaitingKeys && !m_held))
        return;
    std::vector<std::string> subscribe;
    std::vector<std::string> unsubscribe;
    for (const auto &[identity, tracks] : m_remote)
        for (const auto &[trackId, track] : tracks) {
            const bool wanted = canReceive(identity, track);
            const bool subscribed = m_subscribed.contains(trackId);
            if (wanted && !subscribed)
                subscribe.push_back(trackId);
            else if (!wanted && subscribed)
                unsubscribe.push_back(trackId);
        }
    // The unit takes at most 16 ids a message.
    for (std::size_t at = 0; at < subscribe.size(); at += 16) {
        const std::vector<std::string> part(subscribe.begin() + std::ptrdiff_t(at),
            subscribe.begin() + std::ptrdiff_t(std::min(subscribe.size(), at + 16)));
        m_signal.subscribe(part);
    }
    for (std::size_t at = 0; at < unsubscribe.size(); at += 16) {
        const std::vector<std::string> part(unsubscribe.begin() + std::ptrdiff_t(at),
            unsubscribe.begin() + std::ptrdiff_t(std::min(unsubscribe.size(), at + 16)));
        m_signal.unsubscribe(part);
    }
    m_subscribed.insert(subscribe.begin(), subscribe.end());
    for (const auto &trackId : unsubscribe)
        m_subscribed.erase(trackId);
}

void SfuGroupMedia::suspend()
{
    ++m_suspendGeneration;
    m_awaitingKeys = true;
    m_keyedSenders.clear();
    applyLocalEnabling();
    applyRemoteEnabling();
    pulse();
}

void SfuGroupMedia::hold(bool held)
{
    m_held = held;
    applyLocalEnabling();
    applyRemoteEnabling();
    syncSubscriptions();
    pulse();
}

void SfuGroupMedia::mute(bool muted)
{
    m_muted = muted;
    applyLocalEnabling();
    if (!m_audioTrackId.empty())
        m_signal.mute(m_audioTrackId, muted);
}

void SfuGroupMedia::camera(bool wanted)
{
    m_cameraWanted = wanted;
    applyLocalEnabling();
}

QCoro::Task<void> SfuGroupMedia::setSpeakerphone(bool on)
{
    (void)on;
    throw CallFailure("Громкая связь недоступна.");
    co_return;
}

// The room

void SfuGroupMedia::unitMessage(const SfuUnitMessage &message)
{
    using Kind = SfuUnitMessage::Kind;
    if (m_closed)
        return;
    switch (message.kind) {
    case Kind::TrackPublished:
        if (message.mid == m_audioMid && !m_audioMid.empty()) {
            m_audioTrackId = message.track.trackId;
            if (m_muted)
                m_signal.mute(m_audioTrackId, true);
        } else if (m_video && message.mid == m_video->mid) {
            m_video->trackId = message.track.trackId;
        }
        pulse();
        return;
    case Kind::ParticipantJoined:
        if (message.identity != m_ownIdentity && m_remote.size() < 8)
            m_remote.try_emplace(message.identity);
        emit roomChanged();
        return;
    case Kind::ParticipantLeft:
        if (const auto it = m_remote.find(message.identity); it != m_remote.end()) {
            for (const auto &entry : it->second)
                m_subscribed.erase(entry.first);
            m_remote.erase(it);
        }
        applyRemoteEnabling();
        emit roomChanged();
        return;
    case Kind::TrackAdded:
        if (message.identity == m_ownIdentity
            || (!m_remote.contains(message.identity) && m_remote.size() >= 8))
            return;
        if (auto &tracks = m_remote[message.identity]; tracks.size() < 8)
            tracks[message.track.trackId] = message.track;
        syncSubscriptions();
        emit roomChanged();
        return;
    case Kind::TrackRemoved:
        if (const auto it = m_remote.find(message.identity); it != m_remote.end())
            it->second.erase(message.track.trackId);
        m_subscribed.erase(message.track.trackId);
        applyRemoteEnabling();
        emit roomChanged();
        return;
    case Kind::TrackMuted:
        if (const auto it = m_remote.find(message.identity); it != m_remote.end())
            if (const auto track = it->second.find(message.track.trackId);
                track != it->second.end())
                track->second.muted = message.track.muted;
        emit roomChanged();
        return;
    case Kind::SubscribeOffer:
        core::detach(answerSubscription(message.sdp, message.offered));
        return;
    default:
        return;
    }
}

QCoro::Task<void> SfuGroupMedia::answerSubscription(
    std::string sdp, std::vector<SfuOfferedTrack> tracks)
{
    if (!m_subscriber)
        co_return;
    {
        // A track is played only on the m-line the unit lists for it, and only as the sender the
        // unit names for it there, which must be one it announced.
        std::lock_guard lock(m_engine->mutex);
        m_engine->offered.clear();
        m_engine->offeredSections = gst::mediaSections(sdp);
        for (const auto &track : tracks) {
            const auto participant = m_remote.find(track.identity);
            if (participant == m_remote.end() || !participant->second.contains(track.trackId)
                || participant->second.at(track.trackId).kind != track.kind)
                continue;
            m_engine->offered[track.mid] = track;
        }
        for (const auto &branch : m_branches) {
            const auto it = m_engine->offered.find(branch->mid);
            branch->live = it != m_engine->offered.end()
                && it->second.trackId == branch->track.trackId
                && it->second.identity == branch->track.identity;
        }
    }
    applyRemoteEnabling();
    QPointer guard(this);
    const auto subscriber = m_subscriber.get();
    auto failure = std::make_shared<std::exception_ptr>();
    auto answered = std::make_shared<std::string>();
    auto answering = [subscriber, sdp, answered]() -> QCoro::Task<void> {
        *answered = co_await subscriber->answer(sdp);
    };
    co_await core::caught(answering(), failure);
    if (!guard || m_closed || subscriber != m_subscriber.get())
        co_return;
    if (*failure) {
        qCWarning(lcCallMedia) << "the media unit's subscription offer was not answered";
        m_signal.drop();
        connectionLost({});
        co_return;
    }
    m_signal.answerSubscription(*answered);
}

void SfuGroupMedia::remoteBranch(std::shared_ptr<RemoteBranch> branch)
{
    if (m_closed || m_branches.size() >= 64)
        return;
    {
        std::lock_guard lock(m_engine->mutex);
        const auto it = m_engine->offered.find(branch->mid);
        branch->live = it != m_engine->offered.end() && it->second.trackId == branch->track.trackId;
    }
    if (branch->relay)
        branch->video = std::make_shared<GstVideoStream>(branch->relay);
    m_branches.push_back(branch);
    applyKeys();
    applyRemoteEnabling();
    emit roomChanged();
}

std::shared_ptr<CallVideoStream> SfuGroupMedia::remoteVideo(const std::string &accountId) const
{
    if (m_awaitingKeys || m_held || !m_keyedSenders.contains(accountId))
        return nullptr;
    const auto participant = m_remote.find(accountId);
    if (participant == m_remote.end())
        return nullptr;
    for (const auto &branch : m_branches) {
        if (!branch->live || !branch->video || branch->track.identity != accountId)
            continue;
        const auto track = participant->second.find(branch->track.trackId);
        if (track != participant->second.end() && !track->second.muted)
            return branch->video;
    }
    return nullptr;
}

std::shared_ptr<CallVideoStream> SfuGroupMedia::cameraVideo() const
{
    return m_video ? m_video->preview : nullptr;
}

// Losing and resuming the unit

void SfuGroupMedia::connectionLost(const QString &code)
{
    if (m_closed || m_disconnected || m_reconnecting || !m_joined)
        return;
    if (finalRefusal(code)) {
        qCInfo(lcCallMedia).noquote() << "the media unit ended the session:" << code;
        m_disconnected = true;
        if (m_reconnectWaiter)
            std::exchange(m_reconnectWaiter, nullptr)->open();
        suspend();
        return;
    }
    m_reconnecting = true;
    if (!m_reconnectWaiter)
        m_reconnectWaiter = std::make_shared<CallLatch>();
    ++m_reconnectGeneration;
    m_videoReady = false;
    suspend();
    core::detach(reconnect());
}

QCoro::Task<void> SfuGroupMedia::reconnect()
{
    QPointer guard(this);
    bool resumed = false;
    for (int attempt = 0; attempt < kResumeAttempts && !resumed; ++attempt) {
        if (attempt > 0)
            co_await QCoro::sleepFor(kResumeGap);
        if (!guard || m_closed)
            co_return;
        // A new camera sender comes with the new connections when one ran.
        m_videoWanted = m_videoWanted || m_video != nullptr;
        auto failure = std::make_shared<std::exception_ptr>();
        co_await core::caught(connect(true), failure);
        if (!guard || m_closed)
            co_return;
        if (!*failure) {
            resumed = true;
            break;
        }
        const auto code = refusalOf(*failure);
        if (code && finalRefusal(QString::fromStdString(*code)))
            break;
    }
    m_reconnecting = false;
    if (m_reconnectWaiter)
        std::exchange(m_reconnectWaiter, nullptr)->open();
    if (!resumed) {
        qCInfo(lcCallMedia) << "the media unit could not be rejoined";
        m_disconnected = true;
        m_signal.drop();
        co_await releaseConnections();
    } else {
        qCInfo(lcCallMedia) << "the media unit was rejoined";
    }
    if (guard)
        pulse();
}

QCoro::Task<bool> SfuGroupMedia::waitForReconnection()
{
    QPointer guard(this);
    for (int round = 0; round < 8 && guard && m_reconnecting && !m_closed && !m_disconnected;
         ++round) {
        const auto waiter = m_reconnectWaiter;
        if (!waiter)
            break;
        co_await waiter->wait();
    }
    co_return guard && !m_closed && !m_disconnected;
}

// The camera

QCoro::Task<void> SfuGroupMedia::startVideo()
{
    if (m_closed || m_disconnected)
        co_return;
    m_cameraWanted = true;
    applyLocalEnabling();
    co_await serial([this]() -> QCoro::Task<void> { co_await cameraOn(); });
}

QCoro::Task<void> SfuGroupMedia::cameraOn()
{
    QPointer guard(this);
    if (!co_await waitForReconnection() || !guard)
        co_return;
    if (m_video) {
        applyLocalEnabling();
        co_return;
    }
    m_videoWanted = true;
    if (!m_publisher) // the camera starts with the connections
        co_return;
    if (!addCameraSender()) {
        m_videoWanted = false;
        throw CallFailure(kNoDevice);
    }
    if (m_audioPublished) {
        auto failure = std::make_shared<std::exception_ptr>();
        co_await core::caught(publishCamera(), failure);
        if (!guard || m_closed)
            co_return;
        if (*failure) {
            suspend();
            co_await cameraOff();
            std::rethrow_exception(*failure);
        }
        applyKeys();
        m_videoReady = !m_awaitingKeys;
    }
    applyLocalEnabling();
    pulse();
}

QCoro::Task<void> SfuGroupMedia::stopVideo()
{
    m_cameraWanted = false;
    applyLocalEnabling();
    co_await serial([this]() -> QCoro::Task<void> { co_await cameraOff(); });
}

QCoro::Task<void> SfuGroupMedia::cameraOff()
{
    m_videoWanted = false;
    removeCamera();
    pulse();
    co_return;
}

QCoro::Task<void> SfuGroupMedia::changeCamera(std::string deviceId)
{
    QPointer guard(this);
    if (!co_await waitForReconnection() || !guard)
        co_return;
    if (!m_video || !m_publisher || !m_video->camera) {
        m_cameraDeviceId = deviceId;
        co_return;
    }
    auto camera = gst::cameraChain(deviceId);
    if (!camera.bin)
        throw CallFailure("Нет доступа к камере.");
    auto *pipeline = GST_BIN(m_publisher->pipeline());
    auto &sender = *m_video;
    gst_element_set_state(sender.camera, GST_STATE_NULL);
    gst_element_unlink(sender.camera, sender.valve);
    gst_bin_remove(pipeline, sender.camera);
    sender.camera = nullptr;
    gst_bin_add(pipeline, camera.bin);
    if (!gst_element_link(camera.bin, sender.valve)
        || !gst_element_sync_state_with_parent(camera.bin)) {
        gst_element_set_state(camera.bin, GST_STATE_NULL);
        gst_bin_remove(pipeline, camera.bin);
        // Back on the camera that ran, when it still can; the failure reaches the caller.
        auto previous = gst::cameraChain(m_cameraDeviceId);
        if (previous.bin) {
            gst_bin_add(pipeline, previous.bin);
            if (gst_element_link(previous.bin, sender.valve)
                && gst_element_sync_state_with_parent(previous.bin)) {
                sender.camera = previous.bin;
                if (sender.preview)
                    sender.preview->stop();
                sender.preview
                    = std::make_shared<GstVideoStream>(previous.preview, previous.facingMode);
            } else {
                gst_bin_remove(pipeline, previous.bin);
            }
        }
        pulse();
        throw CallFailure("Нет доступа к камере.");
    }
    sender.camera = camera.bin;
    if (sender.preview)
        sender.preview->stop();
    sender.preview = std::make_shared<GstVideoStream>(camera.preview, camera.facingMode);
    m_cameraDeviceId = deviceId;
    requestKeyFrame(sender.encoder);
    pulse();
}

QCoro::Task<void> SfuGroupMedia::selectCamera(std::string deviceId)
{
    co_await serial([this, deviceId]() -> QCoro::Task<void> { co_await changeCamera(deviceId); });
}

QCoro::Task<void> SfuGroupMedia::switchCamera()
{
    co_await serial([this]() -> QCoro::Task<void> {
        QPointer guard(this);
        if (!co_await waitForReconnection() || !guard || !m_video)
            co_return;
        std::vector<MediaDevice> cameras;
        for (auto &device : gst::listDevices())
            if (device.kind == "videoinput" && cameras.size() < 16)
                cameras.push_back(std::move(device));
        if (cameras.size() < 2)
            throw CallFailure("Нет другой камеры для переключения.");
        std::size_t next = 0;
        for (std::size_t i = 0; i < cameras.size(); ++i)
            if (cameras[i].id == m_cameraDeviceId) {
                next = (i + 1) % cameras.size();
                break;
            }
        const auto id = cameras[next].id;
        co_await changeCamera(id);
    });
}

QCoro::Task<void> SfuGroupMedia::selectAudioInput(std::string deviceId)
{
    m_devices.input = deviceId;
    auto *source = m_engine->micSource;
    if (m_closed || !source || deviceId.empty()
        || !g_object_class_find_property(G_OBJECT_GET_CLASS(source), "device"))
        co_return;
    gst_element_set_state(source, GST_STATE_NULL);
    g_object_set(source, "device", deviceId.c_str(), nullptr);
    gst_element_sync_state_with_parent(source);
}

QCoro::Task<void> SfuGroupMedia::selectAudioOutput(std::string deviceId)
{
    // Remote sound that arrives later plays there; running sinks keep their device.
    m_devices.output = deviceId;
    std::lock_guard lock(m_engine->mutex);
    m_engine->outputDevice = deviceId;
    co_return;
}

// The end

QCoro::Task<void> SfuGroupMedia::close()
{
    if (m_closed)
        co_return;
    QPointer guard(this);
    suspend();
    m_closed = true;
    if (m_reconnectWaiter)
        std::exchange(m_reconnectWaiter, nullptr)->open();
    {
        std::lock_guard lock(m_engine->mutex);
        m_engine->closed = true;
    }
    // Queued updates skip their work now; wait until they are through.
    if (const auto tail = m_chainTail; tail && !tail->isOpen())
        co_await tail->wait();
    if (!guard)
        co_return;
    m_signal.leave();
    co_await releaseConnections();
    if (!guard)
        co_return;
    logDecoded("the group media closes after");
    if (m_keys)
        m_keys->dispose();
    m_currentKeys.clear();
    emit connectionChanged();
}

} // namespace calls
