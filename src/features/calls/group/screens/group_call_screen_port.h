#pragma once

// What the group call screens reach of the group call controller: its session, the invitation
// that rings while the account is locked, the run's videos and the controller's actions. The
// controller's side implements it; tests script their own.

#include "core/state/provider.h"
#include "features/calls/controller/call_media.h"
#include "features/calls/domain/call_session.h"

#include <QObject>
#include <map>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <set>
#include <string>
#include <vector>

namespace core::state {
class Container;
}

namespace calls {

// A member as the server last reported it; status is "invited", "joined" or "left".
struct GroupCallScreenMember
{
    std::string accountId;
    std::string status;
    bool operator==(const GroupCallScreenMember &) const = default;
};

// The controller's session as the screens read it.
struct GroupCallScreenSession
{
    std::string groupId;
    // The verified roster's participants in roster order, and its video flag.
    std::vector<std::string> participants;
    bool video = false;
    CallPhase phase = CallPhase::preparing;
    std::vector<GroupCallScreenMember> members;
    // Display names by account id; the own account is "Вы".
    std::map<std::string, std::string> names;
    // Other members whose media is keyed and flowing, and those whose identity is verified.
    std::set<std::string> connected;
    std::set<std::string> verified;
    bool muted = false;
    bool speaker = false;
    bool camera = false;
    // Shown only once the call ended.
    std::optional<std::string> message;
    // The call ended by a failure rather than by the room's normal end.
    bool failed = false;
    // An invitation is being built or awaits the server's confirmation.
    bool inviting = false;
    bool operator==(const GroupCallScreenSession &) const = default;
};

class GroupCallScreenPort : public QObject
{
    Q_OBJECT

public:
    ~GroupCallScreenPort() override = default;

    virtual std::optional<GroupCallScreenSession> session() const = 0;
    // The run carries a one-to-one call and its roster has exactly two participants: the
    // one-to-one call screen shows it.
    virtual bool personalPair() const = 0;
    // The moved one-to-one call may invite a third person.
    virtual bool canInvitePersonal() const = 0;
    // The group call that rings while there is no session (the account is locked), or none.
    virtual std::optional<std::string> ringing() const = 0;
    // The run's own camera picture and whether to mirror it; null without media.
    virtual std::shared_ptr<CallVideoStream> localVideo() const = 0;
    virtual bool mirror() const = 0;
    // A member's picture from the run's media; null without run, media or stream.
    virtual std::shared_ptr<CallVideoStream> remoteVideo(const std::string &accountId) const = 0;

    virtual void accept() = 0;
    // Declines, leaves or closes alike.
    virtual void leave() = 0;
    virtual void toggleMute() = 0;
    virtual void toggleSpeaker() = 0;
    virtual void toggleCamera() = 0;
    // Asks to add a contact to the running call: none when it went through, else the text to
    // show. May fail with a CallFailure, whose message is shown the same way.
    virtual QCoro::Task<std::optional<std::string>> invite(std::string peerId) = 0;
    // Starts a call with the peers in the order of choice; what follows shows in the session.
    virtual void start(std::vector<std::string> peers, bool video) = 0;

signals:
    // The session, the run or its media changed (each media change counts).
    void sessionChanged();
    void ringingChanged();
};

// The port over the active account's group call controller; null while there is none.
extern const core::state::Provider<GroupCallScreenPort> groupCallScreenPortProvider;

// The port of that holder at each moment, never null: without a controller it shows no session
// and does nothing.
std::shared_ptr<GroupCallScreenPort> followGroupCallScreenPort(core::state::Container &container);

} // namespace calls
