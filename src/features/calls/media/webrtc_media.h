#pragma once

// The media of one one-to-one call on a WebRtcBinPeer: the microphone and, on demand, one
// camera, through relay servers only for a call. The peer negotiates (non-trickle, every
// description through CallSdp); the peer's description is checked here first. The engine runs on
// its own threads; every result comes back to the main loop, and nothing is published after close.

#include "features/calls/controller/call_media.h"
#include "features/calls/media/call_audio_devices.h"
#include "features/calls/media/peer_silence.h"

#include <atomic>
#include <memory>
#include <qcoro/qcorotask.h>
#include <string>
#include <vector>

class QTimer;

namespace calls {

class CallLatch;
class WebRtcBinPeer;

class WebRtcMedia : public CallMedia
{
    Q_OBJECT

public:
    // Fails with CallFailure "Нет доступа к микрофону." when the microphone (or, with capture
    // false, the receive-only set-up) cannot be had.
    static QCoro::Task<std::shared_ptr<WebRtcMedia>> open(std::vector<IceServerConfig> servers,
        bool relayOnly, CallAudioDevices devices, std::string cameraDeviceId = {},
        bool capture = true);
    ~WebRtcMedia() override;

    std::shared_ptr<CallVideoStream> currentRemoteVideo() const override;
    std::shared_ptr<CallVideoStream> localVideo() const override;
    bool mirror() const override { return true; }
    void setMuted(bool muted) override;
    QCoro::Task<void> setSpeaker(bool on) override;
    QCoro::Task<void> selectAudioInput(std::string deviceId) override;
    QCoro::Task<void> selectAudioOutput(std::string deviceId) override;
    QCoro::Task<void> selectCamera(std::string deviceId) override;
    QCoro::Task<void> switchCamera() override;
    QCoro::Task<void> startVideo() override;
    QCoro::Task<void> stopVideo() override;
    QCoro::Task<std::string> createOffer(bool receiveVideo = false) override;
    QCoro::Task<std::string> answer(std::string offer) override;
    QCoro::Task<void> applyAnswer(std::string answer) override;
    QCoro::Task<void> rollbackOffer() override;
    QCoro::Task<void> close() override;

    // Every remote audio track gets volume 1.0 (true) or 0.0 (false), later ones too.
    QCoro::Task<void> setPlayback(bool on);
    QCoro::Task<CallAudioStats> audioStats();

    // For tests and the benchmark: what the engine decoded so far, and the candidate types of
    // the selected pair ("relay", "host", ...; empty before one is selected).
    long long decodedAudioFrames() const;
    long long decodedVideoFrames() const;
    // What reached the speaker's sink so far, and the device the playing sink was made for.
    long long playedAudioFrames() const;
    std::string playbackDevice() const;
    bool negotiationStable() const;
    QCoro::Task<std::pair<std::string, std::string>> selectedCandidateTypes();
    bool closed() const { return m_closed; }
    // For tests: the microphone's sound stops reaching the peer while everything else goes on,
    // as when a microphone stops delivering.
    void stopSoundForTests();

    struct Engine;

private:
    explicit WebRtcMedia(bool relayOnly, std::string cameraDeviceId);

    void connectionStateChanged(int state);
    // Once a second while the engine says connected: the peer's media (sound or pictures) no
    // longer arriving counts as lost.
    void listenForPeer();
    void remoteStream(const std::string &kind);
    // One line of the log with the selected pair's candidate types, once connected.
    QCoro::Task<void> logSelectedPair();
    void ensureVideoSender();
    QCoro::Task<void> startCamera(std::string deviceId);
    void stopCamera();

    std::shared_ptr<Engine> m_engine;
    std::unique_ptr<WebRtcBinPeer> m_peer; // stops its pipeline before the engine goes
    bool m_relayOnly = true;
    bool m_closed = false;
    bool m_receiveOnlyVideoAdded = false;
    bool m_facingUser = true;
    bool m_engineConnected = false;
    PeerSilence m_peerSilence; // lost was published for the silence while quiet()
    QTimer *m_peerWatch = nullptr;
    std::string m_cameraDeviceId; // empty: the camera facing the user
    std::string m_runningCameraId;
    std::shared_ptr<CallVideoStream> m_remoteVideo;
    std::shared_ptr<CallVideoStream> m_localVideo;
};

// Opens a call's media: relay-only, the settings' devices and camera.
QCoro::Task<std::shared_ptr<CallMedia>> openCallMedia(std::vector<IceServerConfig> servers,
    bool relayOnly, CallAudioDevices devices, std::string cameraDeviceId);

} // namespace calls
