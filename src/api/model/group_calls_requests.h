// Bodies of creating a group call (POST /api/v1/calls/groups) and of adding a participant to a
// running one (POST /api/v1/calls/groups/{groupId}/invite). The sealed offers are made by the
// group call roster and carried unchanged.
#pragma once

#include "api/model/field.h"

#include <cstdint>
#include <string>
#include <vector>

namespace api {

// One sealed text for one account: an invitation or a roster addition.
struct GroupCallInvitation
{
    std::string accountId;
    std::string offer;

    bool operator==(const GroupCallInvitation &) const = default;
    static constexpr std::string_view kName = "GroupCallInvitation";
    static constexpr auto kFields = std::tuple {
        field<&GroupCallInvitation::accountId>("accountId", Required),
        field<&GroupCallInvitation::offer>("offer", Required),
    };
};

struct CreateGroupCallRequest
{
    std::string groupId; // made by the creating device, a fresh UUID
    std::vector<GroupCallInvitation> invitations; // none for the creating account

    bool operator==(const CreateGroupCallRequest &) const = default;
    static constexpr std::string_view kName = "CreateGroupCallRequest";
    static constexpr auto kFields = std::tuple {
        field<&CreateGroupCallRequest::groupId>("groupId", Required),
        field<&CreateGroupCallRequest::invitations>("invitations", Required),
    };
};

struct InviteGroupCallRequest
{
    std::string updateId; // made by the inviting device, a fresh UUID
    std::int64_t expectedRevision = 0; // the roster revision the addition builds on
    std::string peerId; // the account being added
    // One sealed addition per remaining participant but the inviter, then the added one's.
    std::vector<GroupCallInvitation> envelopes;

    bool operator==(const InviteGroupCallRequest &) const = default;
    static constexpr std::string_view kName = "InviteGroupCallRequest";
    static constexpr auto kFields = std::tuple {
        field<&InviteGroupCallRequest::updateId>("updateId", Required),
        field<&InviteGroupCallRequest::expectedRevision>("expectedRevision", Required),
        field<&InviteGroupCallRequest::peerId>("peerId", Required),
        field<&InviteGroupCallRequest::envelopes>("envelopes", Required),
    };
};

using GroupCallInvitationBuilder = Builder<GroupCallInvitation>;
using CreateGroupCallRequestBuilder = Builder<CreateGroupCallRequest>;
using InviteGroupCallRequestBuilder = Builder<InviteGroupCallRequest>;

} // namespace api
