#pragma once

// The group media on the media unit: one WebSocket for signalling (sfu_signal.h), a publish
// connection this client offers on and a subscribe connection the unit offers on, each a
// webrtcbin of its own. Every Opus and VP8 frame is sealed after its encoder with this device's
// sender key of the epoch and opened before the decoder with the sender's; the key index is the
// epoch, and a frame that does not open is dropped. Nothing is published, sent or played before
// the first complete key map; a reconnection or suspension goes back to awaiting keys, and the
// controller's next key map activates again.
// Its files by concern: sfu_group_media.cpp (connections and signalling), sfu_group_publish.cpp,
// sfu_group_subscribe.cpp and sfu_group_keys.cpp, over sfu_group_media_parts.h.

#include "core/crypto/secret_bytes.h"
#include "features/calls/group/sfu_frame_probe.h"
#include "features/calls/group/sfu_signal.h"
#include "features/calls/media/call_audio_devices.h"
#include "features/calls/media/peer_silence.h"
#include "features/calls/sfu/group_call_port.h"
#include "features/calls/sfu/sfu_calls_gateway.h"

#include <QPointer>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <set>
#include <string>
#include <vector>

class QTimer;

namespace calls {

class CallLatch;
class DeviceKeyProvider;
class GstVideoStream;
class WebRtcBinPeer;

class SfuGroupMedia final : public GroupCallMedia
{
    Q_OBJECT

public:
    // Checks that the microphone (and with video the camera) can be had; fails with CallFailure
    // "Нет доступа к микрофону или камере.". Capture starts with the connections.
    // sealers: for tests, makes the sealing probes in place of the real ones.
    static QCoro::Task<std::shared_ptr<SfuGroupMedia>> open(bool video, std::string cameraDeviceId,
        CallAudioDevices devices, SfuSealerFactory sealers = {});
    // For the benchmark that weighs frame encryption only: the same media with its frames sent
    // and played as they are (keys still gate them). Never encrypted().
    static QCoro::Task<std::shared_ptr<SfuGroupMedia>> openInClearForBenchmark(
        bool video, CallAudioDevices devices);
    // Whether this build can run the group media: the engine, its elements and frame keys.
    static QCoro::Task<bool> supported();
    ~SfuGroupMedia() override;

    bool connected() const override;
    bool hears(const std::string &accountId) const override;
    bool encrypted() const override;
    std::shared_ptr<CallVideoStream> remoteVideo(const std::string &accountId) const override;
    std::shared_ptr<CallVideoStream> cameraVideo() const override;
    QCoro::Task<void> selectCamera(std::string deviceId) override;
    QCoro::Task<void> switchCamera() override;
    QCoro::Task<void> selectAudioInput(std::string deviceId) override;
    QCoro::Task<void> selectAudioOutput(std::string deviceId) override;
    QCoro::Task<void> initialize(SfuTicket ticket, std::string identity) override;
    QCoro::Task<void> configureKeys(
        std::map<std::string, core::SecretBytes> keys, std::int64_t epoch) override;
    void suspend() override;
    // A new epoch is being keyed for these members (the own one included): media among them
    // goes on under the current keys until the next configureKeys, for kEpochBridge at most;
    // anyone else is no longer played. Without active keys it suspends.
    void bridgeEpoch(const std::set<std::string> &members) override;
    void hold(bool held) override;
    void mute(bool muted) override;
    void camera(bool wanted) override;
    QCoro::Task<void> startVideo() override;
    QCoro::Task<void> stopVideo() override;
    QCoro::Task<void> setSpeakerphone(bool on) override;
    QCoro::Task<void> close() override;

    // For tests: what was decoded and what the openers dropped so far, and the room as seen.
    long long decodedAudioFrames() const;
    long long decodedVideoFrames() const;
    // By sender: audio and video frames decoded over the media's life.
    std::map<std::string, std::pair<long long, long long>> decodedFrames() const;
    std::uint64_t droppedFrames() const;
    bool reconnecting() const { return m_reconnecting; }
    bool disconnected() const { return m_disconnected; }
    std::vector<std::string> subscribedTracks() const;
    // How often the media started fresh connections because the old ones ran out of m-lines.
    int refreshes() const { return m_refreshes; }

    // How long after a change of epoch this client still seals under the old key, so that
    // members who take the new keys a poll later still hear it.
    static constexpr std::chrono::milliseconds kSealerLag {2500};

    // The unit takes at most this many m-lines a connection over its life and never reuses one.
    static constexpr std::size_t kMaxLines = 32;

    // How many publications in a row may fail (a relay that answered too late for the
    // gathering, a refused offer) and be tried again on fresh connections before the failure
    // is the caller's.
    static constexpr int kPublishAttempts = 3;

    struct Engine;

private:
    struct RemoteBranch;
    struct VideoSender;

    SfuGroupMedia(bool video, std::string cameraDeviceId, CallAudioDevices devices);

    void pulse();
    // Runs step after every earlier serial step, skipped once closed; its failure is the caller's.
    QCoro::Task<void> serial(std::function<QCoro::Task<void>()> step);
    QCoro::Task<void> setKeys(std::shared_ptr<std::map<std::string, core::SecretBytes>> keys,
        std::int64_t epoch, bool forced, int generation);
    // Sets the keys in turn with the other serial steps unless a suspension came since; a
    // failure suspends the media and passes on.
    QCoro::Task<void> installKeys(
        std::map<std::string, core::SecretBytes> keys, std::int64_t epoch, int generation);
    QCoro::Task<void> connect(bool resume);
    QCoro::Task<void> buildConnections();
    QCoro::Task<void> releaseConnections();
    QCoro::Task<void> publish();
    QCoro::Task<void> publishCamera();
    bool addCameraSender();
    void removeCamera();
    QCoro::Task<void> cameraOn();
    QCoro::Task<void> cameraOff();
    QCoro::Task<void> changeCamera(std::string deviceId);
    QCoro::Task<bool> waitForReconnection();
    QCoro::Task<void> answerSubscription(std::string sdp, std::vector<SfuOfferedTrack> tracks);
    void unitMessage(const SfuUnitMessage &message);
    void connectionLost(const QString &code);
    QCoro::Task<void> reconnect();
    // Resumes the session on fresh connections (the unit never reuses an m-line) and activates
    // again with the keys it holds.
    void refreshConnections(const char *why);
    QCoro::Task<void> reactivate(int generation);
    void remoteBranch(std::shared_ptr<RemoteBranch> branch);
    void applyKeys();
    // Why the published local tracks cannot send sealed under the own key of the epoch, or
    // nothing when they can.
    std::optional<std::string> sealingFault(std::int64_t epoch) const;
    void holdSealing(std::int64_t epoch);
    void applyLocalEnabling();
    void applyRemoteEnabling();
    bool canReceive(const std::string &identity, const SfuTrackInfo &track) const;
    void syncSubscriptions();
    // One line per sender: what was decoded from it so far, after `when`.
    void logDecoded(const char *when) const;
    // Once a second: whose media still arrives; a change pulses.
    void listenForParticipants();

    std::shared_ptr<Engine> m_engine;
    SfuSignal m_signal;
    std::unique_ptr<WebRtcBinPeer> m_publisher;
    std::unique_ptr<WebRtcBinPeer> m_subscriber;
    std::shared_ptr<DeviceKeyProvider> m_keys;
    CallAudioDevices m_devices;
    std::string m_cameraDeviceId;

    // The ticket and the room as the unit last reported it.
    SfuTicket m_ticket;
    std::string m_ownIdentity;
    std::string m_session;
    std::vector<IceServerConfig> m_servers;
    std::map<std::string, std::map<std::string, SfuTrackInfo>> m_remote; // identity -> tracks
    std::set<std::string> m_subscribed; // track ids asked for
    std::vector<std::shared_ptr<RemoteBranch>> m_branches;
    std::map<std::string, PeerSilence> m_silence; // of those in the room
    QTimer *m_participantWatch = nullptr;

    // What this client sends.
    SfuSealerFactory m_sealers;
    std::unique_ptr<SfuFrameProbe> m_audioSealer;
    std::string m_audioMid;
    std::string m_audioTrackId;
    std::unique_ptr<VideoSender> m_video;
    std::vector<std::unique_ptr<VideoSender>> m_retiredVideo; // gated m-lines, never reused

    std::set<std::string> m_keyedSenders;
    std::map<std::string, core::SecretBytes> m_currentKeys;
    std::int64_t m_currentEpoch = -1;
    std::int64_t m_activeEpoch = -1;
    int m_activeGeneration = -1;
    int m_reconnectGeneration = 0;
    int m_suspendGeneration = 0;
    bool m_joined = false;
    bool m_reconnecting = false;
    bool m_disconnected = false;
    bool m_failed = false;
    bool m_closed = false;
    bool m_awaitingKeys = true;
    bool m_sealingHeld = false; // the sealers keep the previous epoch's key for now
    int m_keysInstalling = 0; // a newer epoch's keys are being installed
    bool m_muted = false;
    bool m_cameraWanted = true;
    bool m_videoWanted = false; // a camera is to run
    bool m_audioPublished = false;
    std::size_t m_publishedSections = 0; // of the publish connection's last offer
    std::size_t m_subscribeLines = 0; // track ids asked for on this subscribe connection
    bool m_refreshing = false;
    int m_refreshGeneration = -1; // the suspension the refresh itself made
    int m_refreshes = 0;
    int m_failedPublications = 0; // in a row
    std::chrono::steady_clock::time_point m_lastRefresh;
    bool m_videoReady = false;
    bool m_held = false;
    std::shared_ptr<CallLatch> m_reconnectWaiter;
    std::shared_ptr<CallLatch> m_chainTail;
};

} // namespace calls
