#pragma once

// The private state of one group call on this device: its verified rosters, the
// pending own addition, the media and the host's call activity, the sender keys
// of the current media epoch and the times the controller's tolerances are
// measured from. Room steps of a run go one after another through its room
// chain; camera changes through its camera chain.

#include "core/crypto/secret_bytes.h"
#include "core/id/uuid.h"
#include "features/calls/controller/call_latch.h"
#include "features/calls/group/group_call_roster.h"
#include "features/calls/group/group_room_info.h"
#include "features/calls/sfu/sfu_calls_gateway.h"

#include <QDateTime>
#include <QMetaObject>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <set>
#include <string>
#include <vector>

namespace calls {

class CallDeviceSession;

class GroupCallMedia;
class GroupCallsGateway;

// An id the server wrote, in the lower case this program keys its own records by: identities are
// looked up so, whichever case the server wrote.
inline std::string lowerCase(const std::string &id)
{
    return core::canonicalUuidText(id).value_or(id);
}

struct GroupRun
{
    GroupRun(GroupCallRoster initial, std::string ownAccountId,
        std::shared_ptr<GroupCallsGateway> roomGateway, QDateTime now);
    ~GroupRun();
    GroupRun(const GroupRun &) = delete;
    GroupRun &operator=(const GroupRun &) = delete;

    // Runs `step` once every earlier room step has ended, well or not; its failure goes to this
    // caller only.
    QCoro::Task<void> updateRoom(std::function<QCoro::Task<void>()> step);
    QCoro::Task<void> updateCamera(std::function<QCoro::Task<void>()> step);

    // Zeroes and forgets every key of the epoch and restarts the key work's time.
    void clearKeys(QDateTime now);
    // Participants who have not left: the roster keeps those who did.
    std::size_t stillIn() const;

    GroupCallRoster roster;
    // The call's id as the server wrote it when the run began: every request names the call so,
    // while the rosters keep the sealed text.
    std::string groupId;
    std::map<std::int64_t, GroupCallRoster> rosters;
    std::optional<PendingAddition> pending;
    std::string accountId;
    std::shared_ptr<GroupCallsGateway> gateway;
    std::shared_ptr<CallLatch> roomChain = CallLatch::opened();
    std::shared_ptr<CallLatch> cameraChain = CallLatch::opened();
    std::uint64_t cameraGeneration = 0;
    std::optional<bool> desiredCamera;
    bool inviting = false;
    bool verifying = false;
    std::shared_ptr<GroupCallMedia> media;
    std::shared_ptr<CallDeviceSession> deviceSession;
    QMetaObject::Connection mediaChanges;
    QMetaObject::Connection roomChanges;
    // keys, pinnedNonces, keyMessages, verifiedSenders and leftMembers are keyed by the account
    // id in lower case, whichever case the server or the unit wrote it in.
    std::map<std::string, core::SecretBytes> keys;
    std::string mediaNonce;
    std::map<std::string, std::string> pinnedNonces;
    std::map<std::string, std::string> keyMessages;
    std::set<std::string> verifiedSenders;
    std::set<std::string> leftMembers;
    std::optional<std::vector<SfuOutgoingKey>> outgoingKeys;
    std::int64_t epoch = -1;
    std::optional<std::string> binding;
    QDateTime keysSince;
    std::optional<QDateTime> disconnectedSince;
    // Since when the members who stay play on under the last epoch's keys while the next is keyed.
    std::optional<QDateTime> bridgedSince;
    // The devices of the epoch whose keys the media last ran on: each of them holds those keys.
    std::vector<GroupMemberInfo> keyedDevices;
    bool joined = false;
    bool released = false;
    bool adopted = false;
    bool takenOver = false;
    QDateTime lastRoomAt;
};

} // namespace calls
