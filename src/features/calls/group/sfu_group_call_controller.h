#pragma once

// The one group call of the active account: starting it with chosen contacts,
// polling the server every two seconds, ringing and opening an invitation,
// accepting, leaving and declining, keeping the signed roster in step, opening
// the media through the media unit, and the in-call controls. It pauses what
// needs the PIN while the account is locked and rides out 45 seconds of network
// loss. Its observable state is a GroupCallSession, or none.

#include "core/state/container.h"
#include "features/calls/controller/call_clock.h"
#include "features/calls/controller/call_providers.h"
#include "features/calls/group/group_call_session.h"
#include "features/calls/sfu/group_call_port.h"

#include <QDateTime>
#include <QObject>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <string>
#include <vector>

namespace calls {

class CallLatch;
class CallPinScope;
class CallSounds;
class GroupCallRinger;
class SfuCallsGateway;
struct GroupRun;

class SfuGroupCallController final : public QObject,
                                     public GroupCallController,
                                     public std::enable_shared_from_this<SfuGroupCallController>
{
    Q_OBJECT

public:
    static constexpr std::chrono::seconds kPollEvery {2};
    // How long a poll may fail for lack of connection before the call ends.
    static constexpr std::chrono::seconds kNetworkTolerance {45};
    static constexpr std::chrono::seconds kAnnounceEvery {30};
    // How long the media may stay disconnected before the call ends.
    static constexpr std::chrono::seconds kMediaReconnect {30};
    // How long an epoch's keys may take to be complete.
    static constexpr std::chrono::seconds kKeyWork {35};
    // How long a one-to-one call handed over may wait for the unit to confirm its room, and how
    // often it asks meanwhile.
    static constexpr std::chrono::seconds kAdoptWait {20};
    static constexpr std::chrono::milliseconds kAdoptPollEvery {100};

    SfuGroupCallController(core::state::Container &container, std::shared_ptr<CallClock> clock);
    ~SfuGroupCallController() override;

    // Reads what it needs, starts listening and polling; once, right after
    // construction.
    void build();
    // The holder goes: the call is left on the server, nothing more is published.
    void dispose();

    const std::optional<GroupCallSession> &session() const { return m_session; }
    bool polling() const { return m_checking; }

    // What the one-to-one calls see.
    bool hasSession() const override { return m_session.has_value(); }
    std::optional<GroupCallRun> currentRun() const override;
    QCoro::Task<void> check() override;
    QCoro::Task<void> leave() override;
    QCoro::Task<bool> adoptPersonal(GroupRoomInfo room, std::string hostId, bool muted,
        std::string peerId, bool video) override;
    void setMuted(bool muted) override;
    QCoro::Task<void> setSpeaker(bool on) override;
    QCoro::Task<void> setCamera(bool on) override;
    QCoro::Task<bool> personalEnded(std::shared_ptr<CallDeviceSession> device) override;

    // What the group call screens call. `start` fails with CallFailure for a
    // roster that cannot be (no peer, more than three).
    QCoro::Task<void> start(std::vector<std::string> peerIds, bool video);
    QCoro::Task<void> accept();
    // A text for the user, or none when the addition went through.
    QCoro::Task<std::optional<std::string>> invite(std::string peerId);
    void toggleMute();
    QCoro::Task<void> toggleSpeaker();
    QCoro::Task<void> toggleCamera();
    std::shared_ptr<CallVideoStream> remoteVideo(const std::string &accountId) const;
    std::shared_ptr<CallVideoStream> localVideo() const;
    bool adoptedTwoPerson() const;
    bool canInvitePersonal() const;
    // The lock-screen guard hands on an answer chosen in a notification. This platform's
    // notifications carry no answer actions, so in this program it never holds one; the path
    // stays whole for a host that does.
    void answerFromNotification(std::string groupId, std::int64_t expiresAtMs);

signals:
    void sessionChanged();

private:
    using RunPtr = std::shared_ptr<GroupRun>;
    struct NotificationAnswer
    {
        std::string groupId;
        std::int64_t expiresAtMs = 0;
    };

    // State and its tests.
    bool current(const RunPtr &run) const { return !m_disposed && run && m_run == run; }
    bool unlocked() const;
    std::optional<std::string> activeAccountId() const;
    bool personalCallExists() const;
    std::optional<std::string> personalCallId() const;
    void publish(std::optional<GroupCallSession> session);
    void publishChange(const GroupCallSession::Changes &changes);
    void publishRunState(const RunPtr &run);
    CallPinScope pinScope(const RunPtr &run, std::function<bool()> currency) const;
    QDateTime now() const { return m_clock->now(); }
    void schedulePoll();
    QCoro::Task<bool> localSupport();
    std::shared_ptr<SfuCallsGateway> sfuGateway() const;

    // The poll and its room step.
    QCoro::Task<void> pollSteps(RunPtr run);
    QCoro::Task<void> roomStep(RunPtr run);
    void pollFailed(const RunPtr &run, std::exception_ptr failure);
    QCoro::Task<void> incomingStep();
    void ring(const std::string &groupId);
    void clearAlert();

    // Starting, accepting, opening the media, names.
    QCoro::Task<void> startRun(RunPtr run, std::vector<std::string> peerIds);
    QCoro::Task<void> acceptRun(RunPtr run);
    QCoro::Task<void> openMedia(RunPtr run);
    QCoro::Task<void> lookUpNames(RunPtr run);

    // Roster: the server's updates, the room check, the own additions.
    QCoro::Task<bool> applyUpdates(RunPtr run, GroupRoomInfo room, std::function<bool()> currency);
    QCoro::Task<void> verifyUpdates(
        RunPtr run, GroupRoomInfo room, std::function<bool()> currency, CallPinScope scope);
    void checkRoom(const RunPtr &run, const GroupRoomInfo &room);
    QCoro::Task<GroupRoomInfo> resendPending(RunPtr run, GroupRoomInfo room);
    QCoro::Task<std::optional<std::string>> inviteProcedure(RunPtr run, std::string peerId);
    QCoro::Task<std::optional<std::string>> inviteSteps(
        RunPtr run, std::string peerId, std::shared_ptr<bool> sent);

    // Media keys: one pass per poll of a joined run.
    QCoro::Task<void> syncSfu(RunPtr run, GroupRoomInfo room);
    QCoro::Task<void> syncSfuKeys(RunPtr run, GroupRoomInfo room, CallPinScope scope);
    // Suspends the media unless the members who stay still play on under the last epoch's keys;
    // a bridge that ran out sends the call back to connecting.
    void suspendUnlessBridged(const RunPtr &run);

    // Taking a one-to-one call over: the room's checks, then polls until the unit confirms it.
    QCoro::Task<void> adoptRun(RunPtr run, GroupRoomInfo room);
    // Waits on the controller's clock; ends early when the controller goes.
    QCoro::Task<void> pause(std::chrono::milliseconds delay);

    // Ending.
    void fail(const RunPtr &run, std::exception_ptr failure);
    void pauseRoster(const RunPtr &run);
    void release(const RunPtr &run);
    void leaveOnServer(const RunPtr &run);
    void pinChanged();
    QCoro::Task<void> setDeviceVideo(RunPtr run, bool on);

    core::state::Container &m_container;
    std::shared_ptr<CallClock> m_clock;
    std::optional<GroupCallSession> m_session;
    RunPtr m_run;
    CallClock::Id m_pollTimer = 0;
    bool m_checking = false;
    bool m_recheck = false;
    bool m_disposed = false;
    std::uint64_t m_generation = 0;
    QDateTime m_lastAnnounce;
    std::optional<bool> m_support;
    std::shared_ptr<CallSounds> m_sounds;
    std::shared_ptr<DismissIncomingCall> m_dismiss;
    std::unique_ptr<GroupCallRinger> m_ringer;
    std::optional<NotificationAnswer> m_answer;
    std::map<CallClock::Id, std::shared_ptr<CallLatch>> m_pauses;
    std::optional<std::string> m_accountId;
    std::optional<std::string> m_personalCallId;
    core::state::Subscription m_accountWatch;
    core::state::Subscription m_pinWatch;
    core::state::Subscription m_personalWatch;
};

// The group call controller; it follows the active account and the PIN lock
// itself.
extern const core::state::Provider<SfuGroupCallController> sfuGroupCallControllerProvider;

// Opens a run's media for the video flag; fails until the media-unit media
// exists.
using GroupCallMediaFactory = std::function<QCoro::Task<std::shared_ptr<GroupCallMedia>>(bool)>;
extern const core::state::Provider<GroupCallMediaFactory> groupCallMediaFactoryProvider;

} // namespace calls
