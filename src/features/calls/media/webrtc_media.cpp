/*
 * Runs one call's media from open to close: open builds the peer, wires its callbacks to the
 * shared Engine, links the microphone chain into webrtcbin and starts the pipeline. Offers and
 * answers then pass to the peer, while its connection state and a one-second frame check together
 * decide what connectionChanged reports. Engine holds what the streaming threads and the main loop
 * share; its mutex covers the playback volumes and the playing device's name. m_closed gates the
 * work on the main loop, and the engine is torn down after the peer has stopped.
 */
#include "features/calls/media/webrtc_media.h"

#include "core/diagnostics/global_diagnostics.h"
#include "features/calls/controller/call_latch.h"
#include "features/calls/domain/call_failure.h"
#include "features/calls/media/webrtc_media_engine.h"
#include "features/calls/media/webrtcbin_peer.h"
#include "features/calls/sdp/call_sdp.h"

#include <QTimer>
#include <map>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>
#include <qcoro/qcorosignal.h>

namespace calls {

using namespace webrtc_media;

namespace {

// Whatever of the peer's media was decoded so far: its sound and its pictures are both signs of
// life (a video peer's sound may stop, or never have come, while its pictures go on).
long long peerFrames(const WebRtcMedia::Engine &engine)
{
    // The watch only asks whether this sum changed: with sound stuck at 500 and pictures going
    // from 40 to 60, it moves from 540 to 560 and the peer counts as alive.
    return engine.audioFrames + engine.videoFrames;
}

} // namespace

WebRtcMedia::WebRtcMedia(bool relayOnly, std::string cameraDeviceId)
    : m_engine(std::make_shared<Engine>())
    , m_relayOnly(relayOnly)
    , m_cameraDeviceId(std::move(cameraDeviceId))
{
    m_peerWatch = new QTimer(this);
    // webrtcbin 1.22 keeps a pair connected after the peer's program died: its agent's
    // keep-alives ask for no reply, so nothing in the engine ever notices.
    m_peerWatch->setInterval(1000);
    connect(m_peerWatch, &QTimer::timeout, this, &WebRtcMedia::listenForPeer);
}

WebRtcMedia::~WebRtcMedia()
{
    // The peer goes first because its callbacks hold a raw pointer to the engine; tearing the
    // engine down earlier would leave the running pipeline calling into it.
    m_closed = true;
    m_peer.reset();
    m_engine->teardown();
}

QCoro::Task<std::shared_ptr<WebRtcMedia>> WebRtcMedia::open(std::vector<IceServerConfig> servers,
    bool relayOnly, CallAudioDevices devices, std::string cameraDeviceId, bool capture)
{
    co_await devices.apply();
    if (!gst::ready())
        throw CallFailure("Нет доступа к микрофону.");
    auto peer = WebRtcBinPeer::create(servers, relayOnly);
    if (!peer)
        throw std::runtime_error("webrtcbin is missing");
    auto media = std::shared_ptr<WebRtcMedia>(new WebRtcMedia(relayOnly, cameraDeviceId));
    media->m_peer = std::move(peer);
    auto &engine = *media->m_engine;
    engine.owner = media.get();
    engine.outputDevice = devices.output;
    engine.pipeline = media->m_peer->pipeline();
    engine.webrtc = media->m_peer->webrtc();
    // Both run until the peer's pipeline stopped, which happens before the engine goes.
    media->m_peer->onMessage([raw = &engine](GstMessage *message) { raw->message(message); });
    media->m_peer->onRemotePad([raw = &engine](GstPad *pad) { raw->padAdded(pad); });
    connect(media->m_peer.get(), &WebRtcBinPeer::connectionStateChanged, media.get(),
        &WebRtcMedia::connectionStateChanged);

    if (capture) {
        gst::MicrophoneChain microphone;
        auto *payloader = gst::make("rtpopuspay");
        // The payload type stamped on each RTP packet.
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
        // "sink_%u" requests a new pad from webrtcbin, which brings the audio transceiver with it.
        // It is linked last, once the microphone, encoder, payloader and caps form one chain. On
        // failure the half-built media is closed before the exception leaves, so the peer shuts
        // down in order.
        if (!built || !gst_element_link_pads(caps, "src", engine.webrtc, "sink_%u")) {
            co_await media->close();
            throw CallFailure("Нет доступа к микрофону.");
        }
    }
    if (!media->m_peer->start()) {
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
    // micVolume is null when the media was opened without capture. Muting makes the samples silent
    // but buffers still flow, so the stream to the peer does not stop.
    if (!m_closed && m_engine->micVolume)
        g_object_set(m_engine->micVolume, "mute", muted, nullptr);
}

QCoro::Task<void> WebRtcMedia::setSpeaker(bool on)
{
    (void)on; // no loudspeaker route on a desktop
    co_return;
}

void WebRtcMedia::connectionStateChanged(int state)
{
    if (m_closed)
        return;
    m_engineConnected
        = GstWebRTCPeerConnectionState(state) == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED;
    // Each state change starts the count of quiet looks again, so time spent unconnected is not
    // held against the peer.
    m_peerSilence.restart(peerFrames(*m_engine));
    if (m_engineConnected)
        m_peerWatch->start();
    else
        m_peerWatch->stop();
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
    // New, connecting and closed all end up here.
    default:
        emit connectionChanged(MediaConnection::connecting);
        break;
    }
}

void WebRtcMedia::listenForPeer()
{
    // look() is true only when the state flips, so lost and connected are published once per
    // change. With the count at 500 on connecting, five ticks that still read 500 publish lost
    // after about five seconds; further ticks at 500 say nothing, and the first that reads 501
    // publishes connected.
    if (m_closed || !m_engineConnected || !m_peerSilence.look(peerFrames(*m_engine)))
        return;
    if (m_peerSilence.quiet()) {
        qCInfo(lcCallMedia) << "the peer's media stopped: the connection counts as lost";
        emit connectionChanged(MediaConnection::lost);
    } else {
        emit connectionChanged(MediaConnection::connected);
    }
}

void WebRtcMedia::stopSoundForTests()
{
    if (m_closed || !m_engine->micVolume)
        return;
    auto *pad = gst_element_get_static_pad(m_engine->micVolume, "src");
    if (!pad)
        return;
    // Dropping every buffer after the volume element starves the encoder, unlike muting, which
    // goes on sending silence.
    gst_pad_add_probe(
        pad, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad *, GstPadProbeInfo *, gpointer) { return GST_PAD_PROBE_DROP; }, nullptr, nullptr);
    gst_object_unref(pad);
}

void WebRtcMedia::remoteStream(const std::string &kind)
{
    (void)kind; // audio plays by itself; its volume was set on the streaming thread
}

QCoro::Task<std::string> WebRtcMedia::createOffer(bool receiveVideo)
{
    if (m_closed)
        throwClosed();
    auto &engine = *m_engine;
    // A video valve means a sending video part already exists, so no receive-only one is needed.
    // The flag keeps a second offer from adding another: two calls with receiveVideo true add one
    // transceiver.
    if (receiveVideo && !engine.videoValve && !m_receiveOnlyVideoAdded) {
        const auto capsText = videoCaps(kVideoPayload);
        auto *caps = gst_caps_from_string(capsText.c_str());
        GstWebRTCRTPTransceiver *transceiver = nullptr;
        g_signal_emit_by_name(engine.webrtc, "add-transceiver",
            GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, caps, &transceiver);
        gst_caps_unref(caps);
        // The signal hands back a reference of its own; webrtcbin keeps the transceiver.
        if (transceiver)
            gst_object_unref(transceiver);
        m_receiveOnlyVideoAdded = true;
    }
    co_return co_await m_peer->offer();
}

QCoro::Task<std::string> WebRtcMedia::answer(std::string offer)
{
    if (m_closed)
        throwClosed();
    // The check comes before the engine is touched, so a description it rejects changes nothing
    // here.
    CallSdp::check(offer, m_relayOnly);
    // The answer must own its sending video transceiver before it applies an offer with video:
    // the engine cannot turn a receive-only answer into a sending one later.
    if (CallSdp::hasVideo(offer))
        ensureVideoSender();
    co_return co_await m_peer->answer(std::move(offer));
}

QCoro::Task<void> WebRtcMedia::applyAnswer(std::string answer)
{
    if (m_closed)
        throwClosed();
    CallSdp::check(answer, m_relayOnly);
    co_await m_peer->acceptAnswer(std::move(answer));
}

QCoro::Task<void> WebRtcMedia::rollbackOffer()
{
    if (m_closed)
        throwClosed();
    co_await m_peer->rollbackOffer();
}

QCoro::Task<void> WebRtcMedia::setPlayback(bool on)
{
    auto &engine = *m_engine;
    std::lock_guard lock(engine.mutex);
    // The value is stored as well as applied, so that a track arriving later can start with it.
    // The lock keeps the list of volumes steady meanwhile, and nothing suspends while it is held.
    // After close the list is empty and just the value changes.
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

long long WebRtcMedia::playedAudioFrames() const
{
    return m_engine->playedFrames;
}

std::string WebRtcMedia::playbackDevice() const
{
    // The name is a string shared with other threads, so it is copied out under the lock.
    std::lock_guard lock(m_engine->mutex);
    return m_engine->playingDevice;
}

bool WebRtcMedia::negotiationStable() const
{
    return !m_closed && m_peer && m_peer->stable();
}

QCoro::Task<std::pair<std::string, std::string>> WebRtcMedia::selectedCandidateTypes()
{
    if (m_closed)
        co_return {};
    // The object may be destroyed during the wait. The guard notices that, and the local copy of
    // the shared pointer keeps the engine alive until the reply is handled.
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
            // Returning FALSE would end the walk early.
            return TRUE;
        },
        &walk);
    // Follows ids from the pair to the candidate: pairId "P" finds report "P", whose
    // "local-candidate-id" of "L" finds report "L", whose "candidate-type" might be "relay". A
    // missing link gives an empty string.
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
    // The wait may have outlived the object or the call, so both are checked before logging.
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
    // Set before the first suspension, so a second close returns at once, without waiting for this
    // one to finish, and late state changes are ignored.
    m_closed = true;
    m_peerWatch->stop();
    const auto engine = m_engine;
    qCInfo(lcCallMedia).nospace() << "the media closes after " << engine->audioFrames.load()
                                  << " audio and " << engine->videoFrames.load()
                                  << " video frames of the peer decoded";
    {
        // Streaming threads use the same mutex, so from here they find the engine closed and no
        // volume left to set.
        std::lock_guard lock(engine->mutex);
        engine->closed = true;
        engine->playbackVolumes.clear();
    }
    stopCamera();
    if (auto *remote = dynamic_cast<GstVideoStream *>(m_remoteVideo.get()))
        remote->stop();
    m_remoteVideo.reset();
    // The peer frees the relay allocations and stops the pipeline.
    if (auto *peer = m_peer.get())
        co_await peer->close();
    // Comes after the peer's close, once no streaming thread can still use the engine; the local
    // pointer keeps it alive across that wait.
    engine->teardown();
}

QCoro::Task<std::shared_ptr<CallMedia>> openCallMedia(std::vector<IceServerConfig> servers,
    bool relayOnly, CallAudioDevices devices, std::string cameraDeviceId)
{
    // Leaves capture at its default of true, so a call does not open without a microphone.
    co_return co_await WebRtcMedia::open(
        std::move(servers), relayOnly, std::move(devices), std::move(cameraDeviceId));
}

} // namespace calls
