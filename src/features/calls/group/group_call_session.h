#pragma once

// The observable state of the one group call: what the group call screens draw.
// Immutable; a copy keeps every member it is not given, so a message can be
// replaced but never cleared.

#include "features/calls/domain/call_session.h"
#include "features/calls/group/group_call_roster.h"
#include "features/calls/group/group_room_info.h"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace calls {

struct GroupCallSession
{
    GroupCallRoster roster;
    CallPhase phase = CallPhase::preparing;
    std::vector<GroupMemberInfo> members {}; // as the server last reported them
    std::map<std::string, std::string> names {}; // account id -> shown name; this account "Вы"
    std::set<std::string> connected {}; // others whose media is keyed and flowing
    std::set<std::string> verified {}; // others whose identity the user has verified
    bool muted = false;
    bool speaker = false;
    bool camera = false;
    std::optional<std::string> message {}; // last text shown to the user
    bool failed = false; // ended by a failure, not by the room's normal end
    bool inviting = false; // an invitation is built or awaits the server

    struct Changes
    {
        std::optional<GroupCallRoster> roster {};
        std::optional<CallPhase> phase {};
        std::optional<std::vector<GroupMemberInfo>> members {};
        std::optional<std::map<std::string, std::string>> names {};
        std::optional<std::set<std::string>> connected {};
        std::optional<std::set<std::string>> verified {};
        std::optional<bool> muted {};
        std::optional<bool> speaker {};
        std::optional<bool> camera {};
        std::optional<std::string> message {};
        std::optional<bool> failed {};
        std::optional<bool> inviting {};
    };
    GroupCallSession copyWith(const Changes &changes) const;
};

} // namespace calls
