#pragma once

// The single current one-to-one call of the active account: placing it, ringing, accepting and
// declining, the live events and in-call frames, keep-alive and reconnection, and the common end
// path with its notice to the server. Its observable state is a CallSession, or none while no
// call exists; every published value counts as a change.

#include "core/events/event_connection.h"
#include "core/state/container.h"
#include "features/calls/controller/call_clock.h"
#include "features/calls/domain/call_session.h"
#include "features/calls/keys/call_key_preparation.h"

#include <QObject>
#include <QPointer>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <qcoro/qcorotask.h>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace calls {

class CallDeviceSession;
class CallLatch;
class CallMedia;
class CallSounds;
class GroupCallController;
struct IceServerConfig;
struct CallRecord;
enum class MediaConnection;

class CallController : public QObject, public std::enable_shared_from_this<CallController>
{
    Q_OBJECT

public:
    static constexpr std::chrono::seconds kRingTime {50};
    static constexpr std::chrono::seconds kKeepAlive {20};
    static constexpr std::chrono::seconds kReconnectGrace {15};
    static constexpr std::chrono::milliseconds kEndedShown {2500};
    // An offer for video that is not answered within this is withdrawn.
    static constexpr std::chrono::seconds kVideoOfferTime {15};
    // How long the clean-up waits for the end notice before it lets go of the device session.
    static constexpr std::chrono::seconds kReleaseWait {25};
    // A check asked for while the last pass of a bounded run went on follows after this.
    static constexpr std::chrono::seconds kRecheckPause {1};

    CallController(core::state::Container &container, std::shared_ptr<CallClock> clock);
    ~CallController() override;

    // Reads what it needs and starts listening; once, right after construction.
    void build();
    // The holder goes: no notice to the server, no change of state.
    void dispose();

    const std::optional<CallSession> &session() const { return m_session; }
    // The current call's media, for the call screen's video; null without a call.
    std::shared_ptr<CallMedia> media() const;

    QCoro::Task<void> start(std::string peerId, std::string peerName, bool video = false);
    QCoro::Task<void> hangUp();
    void dismiss();
    void endFromGroup(const std::string &callId, std::optional<std::string> message = {});

    QCoro::Task<void> handleEvent(core::Event event);

    QCoro::Task<void> checkIncoming();
    QCoro::Task<void> accept();
    QCoro::Task<void> decline();
    // From the lock-screen guard; on this platform no notification carries an answer action, so
    // it is never called with one.
    QCoro::Task<void> answerFromNotification(std::string callId, std::int64_t expiresAtMs);
    void setIncomingScreenVisible(bool visible);

    // Mute, the speaker, own video and the camera of the running call. Own video on a relay call
    // renegotiates: the caller makes every offer, the callee asks the caller for one.
    void toggleMute();
    QCoro::Task<void> toggleSpeaker();
    QCoro::Task<void> toggleVideo();
    QCoro::Task<void> switchCamera();
    // Device choices of the running call: applied to its media, then stored as the setting.
    // Each gives a text to show, or none; an empty id is the system's default.
    QCoro::Task<std::optional<std::string>> selectAudioInputDevice(std::string deviceId);
    QCoro::Task<std::optional<std::string>> selectAudioOutputDevice(std::string deviceId);
    QCoro::Task<std::optional<std::string>> selectCameraDevice(std::string cameraId);
    // The group run that continues this call turned its camera on or off. Fails with
    // CallFailure when the call is not current or has no device session.
    QCoro::Task<void> setDeviceVideoFromGroup(std::string callId, bool video);

    // Tests and the app read whether the controller holds its own event connection.
    bool lockedEventsRunning() const { return bool(m_stopLockedEvents); }

signals:
    void sessionChanged();

private:
    using Call = CallRecord;
    using CallPtr = std::shared_ptr<Call>;
    struct NotificationAnswer
    {
        std::string callId;
        std::int64_t expiresAtMs = 0;
    };
    // What `_send` learned: the server took the frame, refused it, or the request failed.
    enum class Sent { taken, refused, failed };

    bool current(const CallPtr &call) const { return call && m_call == call; }
    void publish(std::optional<CallSession> session);
    void publishChange(const CallSession::Changes &changes);
    std::optional<std::string> activeAccountId() const;
    bool computeLocked() const;
    bool inForeground() const { return m_incomingScreenVisible; }
    CallClock::Id startTimer(std::chrono::milliseconds delay, std::function<void()> callback);

    // Placing and the common end path.
    QCoro::Task<void> placeCall(CallPtr call, bool video);
    QCoro::Task<void> startDevice(CallPtr call);
    QCoro::Task<void> openMedia(CallPtr call, std::vector<IceServerConfig> servers);
    QCoro::Task<void> accepted(std::string callId, std::string answer);
    void finish(CallPtr call, const std::string &reason, std::optional<std::string> message = {},
        bool notify = true);
    std::shared_ptr<CallLatch> notifyEnd(const CallPtr &call, const std::string &reason);
    // Offers a moved call's device session to the group run; when the run does not take it, it
    // ends as every released one does.
    using SfuEndHook = std::function<QCoro::Task<bool>(std::shared_ptr<CallDeviceSession>)>;
    QCoro::Task<void> handOverDevice(SfuEndHook hook, std::shared_ptr<CallDeviceSession> device,
        std::shared_ptr<CallLatch> notice);
    void release(
        CallPtr call, bool dismissIncoming = true, std::shared_ptr<CallLatch> notified = {});
    static void wipeIdentity(Call &call);
    // The pairwise call keys: the certificate an outgoing offer is wrapped with (the call's
    // identity then becomes the call key's), and the identity that opens a wrapped offer.
    QCoro::Task<std::optional<std::string>> outgoingKeys(CallPtr call);
    // Holds while the call is current and the PIN session of now is still valid and in place.
    std::function<bool()> currencyTest(const CallPtr &call);
    static std::string wrapOffer(const std::string &offer, const std::string &certificate);
    // (certificate, inner offer) for a wrapped offer, nothing for a plain one; throws for a
    // damaged wrapper.
    static std::optional<std::pair<std::string, std::string>> unwrapOffer(const std::string &offer);
    // The identity that opens an incoming offer; nothing when none can be had.
    QCoro::Task<std::optional<CallIdentity>> incomingIdentity(
        CallPtr call, std::string certificate, bool wrapped);

    // Events, frames, keep-alive and reconnection.
    QCoro::Task<void> verifyIncoming();
    QCoro::Task<void> frame(std::string callId, std::string data);
    QCoro::Task<Sent> send(CallPtr call, nlohmann::ordered_json frame);
    void startKeepAlive(const CallPtr &call);
    QCoro::Task<void> keepAliveTick(CallPtr call);
    void connection(const CallPtr &call, MediaConnection state);
    void syncLockedEvents();
    void stopLockedEvents();
    nlohmann::ordered_json stateFrame(const Call &call, bool withVideo) const;

    // Video renegotiation on the relay media.
    QCoro::Task<void> videoFrame(CallPtr call, std::string type, nlohmann::ordered_json frame);
    QCoro::Task<void> applyVideoAnswer(CallPtr call, std::string offerId, std::string sdp);
    QCoro::Task<void> sendVideoOffer(CallPtr call, bool fromPeer = false);
    QCoro::Task<void> abortVideoOffer(CallPtr call, std::string offerId);
    // The offer that waited for a camera change or an abort to end, if any.
    QCoro::Task<void> sendQueuedVideoOffer(CallPtr call);
    void restoreAudioRoute(const CallPtr &call);

    // The move onto the media unit.
    QCoro::Task<void> prepareSfu(CallPtr call);
    QCoro::Task<void> maybeSfu(CallPtr call);
    QCoro::Task<void> moveToSfu(CallPtr call, bool video);
    // The group call controller, only when it exists already: asking must not build it.
    std::shared_ptr<GroupCallController> existingGroupController() const;
    bool groupSessionExists() const;

    // Incoming calls and notification answers.
    QCoro::Task<std::optional<std::string>> selectAudioDevice(bool input, std::string deviceId);
    QCoro::Task<std::optional<std::string>> storeDevice(int slot, std::string deviceId);
    QCoro::Task<void> checkIncomingOnce();
    QCoro::Task<void> namePeer(CallPtr call);
    QCoro::Task<void> acceptNow(CallPtr call);
    void dropNotificationAnswer(std::optional<std::string> onlyFor = {});
    bool takeNotificationAnswer(const std::string &callId);
    void scheduleNotificationAnswerRetry();
    void dismissIncomingCall(std::optional<std::string> callId);
    std::int64_t nowMs() const;

    core::state::Container &m_container;
    std::shared_ptr<CallClock> m_clock;
    std::optional<CallSession> m_session;
    CallPtr m_call;
    CallClock::Id m_endedTimer = 0;
    std::shared_ptr<CallSounds> m_sounds;
    bool m_checkingIncoming = false;
    bool m_recheckIncoming = false;
    CallClock::Id m_recheckTimer = 0;
    std::set<std::string> m_seen;
    bool m_locked = false;
    bool m_incomingScreenVisible = false;
    std::optional<NotificationAnswer> m_notificationAnswer;
    CallClock::Id m_notificationAnswerRetry = 0;
    CallClock::Id m_notificationAnswerExpiry = 0;
    std::function<void()> m_stopLockedEvents;
    std::optional<std::string> m_accountId;
    bool m_disposed = false;
    // Opens when the controller goes: the clean-ups of earlier calls stop waiting then.
    std::shared_ptr<CallLatch> m_gone;
    // Device sessions of released calls whose clean-up still runs; stopped at once when the
    // controller goes, while the host is still there to hear it.
    std::vector<std::weak_ptr<CallDeviceSession>> m_releasing;
    core::state::Subscription m_accountWatch;
    core::state::Subscription m_pinWatch;
};

} // namespace calls
