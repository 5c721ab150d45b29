#pragma once

// A group call as the server last reported it to this account, after the gateway checked its
// ids. Nothing here is trusted yet: the roster and the device checks judge it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace calls {

struct GroupMemberInfo
{
    std::string accountId;
    std::string status; // "invited", "joined" or "left" are the values the logic accepts
    std::optional<std::string> deviceId;
    std::optional<std::string> mediaNonce;

    bool operator==(const GroupMemberInfo &) const = default;
};

// A roster addition this account has to verify; `offer` is the box addressed to it.
struct GroupRosterUpdateInfo
{
    std::string updateId;
    std::int64_t revision = 0;
    std::string inviterId;
    std::string peerId;
    std::optional<std::string> offer;

    bool operator==(const GroupRosterUpdateInfo &) const = default;
};

struct GroupRoomInfo
{
    std::string groupId;
    std::string hostId;
    std::optional<std::string> invitation; // the box sealed for this account
    std::vector<GroupMemberInfo> members;
    std::int64_t revision = 0;
    std::optional<std::string> inviterId;
    std::optional<std::string> invitationId;
    std::int64_t invitationRevision = 0;
    std::vector<GroupRosterUpdateInfo> updates;
    std::int64_t mediaEpoch = 0;

    bool operator==(const GroupRoomInfo &) const = default;
};

} // namespace calls
