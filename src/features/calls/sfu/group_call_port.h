#pragma once

// What the one-to-one calls use of the group calls: the group call controller, the room a call
// moved onto the media unit becomes, and the run's group media. The group calls implement these;
// a call they do not take over stays on its relay media.

#include "core/crypto/secret_bytes.h"
#include "features/calls/controller/call_media.h"
#include "features/calls/group/group_room_info.h"

#include <QObject>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <set>
#include <string>
#include <vector>

namespace calls {

class CallDeviceSession;
struct SfuTicket;

// The media of a group run: one connection to the media unit with end-to-end frame encryption.
class GroupCallMedia : public QObject
{
    Q_OBJECT

public:
    ~GroupCallMedia() override = default;
    virtual bool connected() const = 0;
    // Whether the participant's media (sound or pictures) still arrives: false for one not in
    // the room, and once nothing of its media came for a few seconds while it could.
    virtual bool hears(const std::string &accountId) const = 0;
    // The participant's current video, null while it sends none.
    virtual std::shared_ptr<CallVideoStream> remoteVideo(const std::string &accountId) const = 0;
    virtual std::shared_ptr<CallVideoStream> cameraVideo() const = 0;
    virtual QCoro::Task<void> selectCamera(std::string deviceId) = 0;
    virtual QCoro::Task<void> switchCamera() = 0;
    virtual QCoro::Task<void> selectAudioInput(std::string deviceId) = 0;
    virtual QCoro::Task<void> selectAudioOutput(std::string deviceId) = 0;

    // Connects to the unit's room of the ticket as `identity` (the own account id).
    virtual QCoro::Task<void> initialize(SfuTicket ticket, std::string identity) = 0;
    // Installs the epoch's sender keys (identity -> 32 bytes, the own one included); the media
    // keeps copies of its own.
    virtual QCoro::Task<void> configureKeys(
        std::map<std::string, core::SecretBytes> keys, std::int64_t epoch)
        = 0;
    // Back to awaiting keys: nothing is sent or played until the next keys.
    virtual void suspend() = 0;
    // A new epoch is being keyed for these members (the own one included): media among them may
    // go on under the current keys until the next configureKeys, for kEpochBridge at most.
    virtual void bridgeEpoch(const std::set<std::string> &) { suspend(); }
    // Held media sends and plays nothing (a moved call not yet confirmed by the unit).
    virtual void hold(bool held) = 0;
    virtual void mute(bool muted) = 0;
    // Whether the camera is wanted at all; startVideo and stopVideo switch it.
    virtual void camera(bool wanted) = 0;
    virtual QCoro::Task<void> startVideo() = 0;
    virtual QCoro::Task<void> stopVideo() = 0;
    // Connected and keyed.
    virtual bool encrypted() const = 0;
    // How long media among the members who stay may go on under the old keys of an epoch:
    // whoever left holds them.
    static constexpr std::chrono::seconds kEpochBridge {8};

    // Fails where the engine has no speakerphone switch (this platform).
    virtual QCoro::Task<void> setSpeakerphone(bool on) = 0;
    // Releases everything; a second close does nothing.
    virtual QCoro::Task<void> close() = 0;

signals:
    void connectionChanged();
    // Participants or their tracks changed.
    void roomChanged();
};

// The group controller's current run, as far as a one-to-one call looks at it.
struct GroupCallRun
{
    bool fromPersonal = false; // taken over from a one-to-one call moved onto the media unit
    std::vector<std::string> participants;
    std::shared_ptr<GroupCallMedia> media;
};

class GroupCallController
{
public:
    virtual ~GroupCallController() = default;

    // A group call session exists (ringing, running or ending).
    virtual bool hasSession() const = 0;
    virtual std::optional<GroupCallRun> currentRun() const = 0;
    // Polls the pending group invitation and refreshes the running group call.
    virtual QCoro::Task<void> check() = 0;
    virtual QCoro::Task<void> leave() = 0;
    // Takes a one-to-one call over as a group run; true once its group media is ready.
    virtual QCoro::Task<bool> adoptPersonal(
        GroupRoomInfo room, std::string hostId, bool muted, std::string peerId, bool video)
        = 0;
    virtual void setMuted(bool muted) = 0;
    virtual QCoro::Task<void> setSpeaker(bool on) = 0;
    virtual QCoro::Task<void> setCamera(bool on) = 0;
    // The one-to-one call that moved ended; true when the run took its device session over.
    virtual QCoro::Task<bool> personalEnded(std::shared_ptr<CallDeviceSession> device) = 0;
};

} // namespace calls
