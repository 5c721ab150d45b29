#pragma once

// The media of one one-to-one call on GStreamer's webrtcbin: the microphone and, on demand, one
// camera, through relay servers only for a call. Descriptions are non-trickle: each waits for
// ICE gathering (at most 6 s) and passes through CallSdp both ways. The engine runs on its own
// threads; every result comes back to the main loop, and nothing is published after close.

#include "features/calls/controller/call_media.h"
#include "features/calls/media/call_audio_devices.h"

#include <atomic>
#include <memory>
#include <qcoro/qcorotask.h>
#include <string>
#include <vector>

namespace calls {

class CallLatch;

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
    QCoro::Task<std::pair<std::string, std::string>> selectedCandidateTypes();
    bool closed() const { return m_closed; }

    struct Engine;

private:
    explicit WebRtcMedia(bool relayOnly, std::string cameraDeviceId);

    void gatheringChanged();
    void connectionStateChanged(int state);
    void remoteStream(const std::string &kind);
    // One line of the log with the selected pair's candidate types, once connected.
    QCoro::Task<void> logSelectedPair();
    QCoro::Task<std::string> setLocal(std::string type, std::string sdp);
    QCoro::Task<std::string> readLocalDescription();
    QCoro::Task<void> setRemote(std::string type, std::string sdp);
    // Sets a local or remote description through the engine's signal of that name.
    QCoro::Task<void> applyDescription(
        const char *signal, std::string type, std::string sdp, std::string refusal);
    void ensureVideoSender();
    QCoro::Task<void> startCamera(std::string deviceId);
    void stopCamera();

    std::shared_ptr<Engine> m_engine;
    bool m_relayOnly = true;
    bool m_closed = false;
    bool m_receiveOnlyVideoAdded = false;
    bool m_facingUser = true;
    std::string m_cameraDeviceId; // empty: the camera facing the user
    std::string m_runningCameraId;
    std::shared_ptr<CallLatch> m_gathering;
    std::shared_ptr<CallVideoStream> m_remoteVideo;
    std::shared_ptr<CallVideoStream> m_localVideo;
    std::vector<std::string> m_relayCandidates; // the first gathering's, for later descriptions
};

// Opens a call's media: relay-only, the settings' devices and camera.
QCoro::Task<std::shared_ptr<CallMedia>> openCallMedia(std::vector<IceServerConfig> servers,
    bool relayOnly, CallAudioDevices devices, std::string cameraDeviceId);

} // namespace calls
