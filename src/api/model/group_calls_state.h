// The one answer of every group-call operation and of moving a one-to-one call onto the media
// unit: the group call's state as the requesting account sees it, or why the server refused.
// The records take any member status, revision or epoch; the group call controller judges them.
#pragma once

#include "api/model/field.h"
#include "api/model/group_calls_links.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace api {

struct GroupCallMember
{
    std::string accountId;
    std::string status; // "invited", "joined" or "left"
    std::optional<std::string> deviceId; // the device that joined
    std::optional<std::string> mediaNonce; // that device's per-run media nonce

    bool operator==(const GroupCallMember &) const = default;
    static constexpr std::string_view kName = "GroupCallMember";
    static constexpr auto kFields = std::tuple {
        field<&GroupCallMember::accountId>("accountId", Required),
        field<&GroupCallMember::status>("status", Required),
        field<&GroupCallMember::deviceId>("deviceId", Optional),
        field<&GroupCallMember::mediaNonce>("mediaNonce", Optional),
    };
};

// A roster addition the requesting account has to verify.
struct GroupCallRosterUpdate
{
    std::string updateId;
    std::int64_t revision = 0; // the revision the addition leads to
    std::string inviterId;
    std::string peerId;
    std::optional<std::string> offer; // sealed for the requesting account; written as null

    bool operator==(const GroupCallRosterUpdate &) const = default;
    static constexpr std::string_view kName = "GroupCallRosterUpdate";
    static constexpr auto kFields = std::tuple {
        field<&GroupCallRosterUpdate::updateId>("updateId", Required),
        field<&GroupCallRosterUpdate::revision>("revision", Required),
        field<&GroupCallRosterUpdate::inviterId>("inviterId", Required),
        field<&GroupCallRosterUpdate::peerId>("peerId", Required),
        field<&GroupCallRosterUpdate::offer>("offer", Nullable),
    };
};

struct GroupCallState
{
    std::string groupId;
    std::string hostId;
    std::optional<std::string> invitation; // sealed for the requesting account; written as null
    std::vector<GroupCallMember> members;
    std::vector<GroupCallLink> links;
    std::optional<std::int64_t> revision = 0;
    std::optional<std::string> inviterId;
    std::optional<std::string> invitationId;
    std::optional<std::int64_t> invitationRevision = 0;
    // No list and an empty list differ: absent means the server sent none.
    std::optional<std::vector<GroupCallRosterUpdate>> updates;
    std::optional<std::int64_t> mediaEpoch = 0;

    bool operator==(const GroupCallState &) const = default;
    static constexpr std::string_view kName = "GroupCallState";
    static constexpr auto kFields = std::tuple {
        field<&GroupCallState::groupId>("groupId", Required),
        field<&GroupCallState::hostId>("hostId", Required),
        field<&GroupCallState::invitation>("invitation", Nullable),
        field<&GroupCallState::members>("members", Required),
        field<&GroupCallState::links>("links", Required),
        field<&GroupCallState::revision>("revision", Optional),
        field<&GroupCallState::inviterId>("inviterId", Optional),
        field<&GroupCallState::invitationId>("invitationId", Optional),
        field<&GroupCallState::invitationRevision>("invitationRevision", Optional),
        field<&GroupCallState::updates>("updates", Optional),
        field<&GroupCallState::mediaEpoch>("mediaEpoch", Optional),
    };
};

// Callers report the first set flag in their own order (updateRequired first); the member order
// here is the wire order.
struct GroupCallErrors
{
    std::optional<bool> notFound = false;
    std::optional<bool> busy = false;
    std::optional<bool> mutualContactsRequired = false;
    std::optional<bool> conflict = false;
    std::optional<bool> answeredElsewhere = false;
    std::optional<bool> full = false;
    std::optional<bool> updateRequired = false;

    bool operator==(const GroupCallErrors &) const = default;
    static constexpr std::string_view kName = "GroupCallErrors";
    static constexpr auto kFields = std::tuple {
        field<&GroupCallErrors::notFound>("notFound", Optional),
        field<&GroupCallErrors::busy>("busy", Optional),
        field<&GroupCallErrors::mutualContactsRequired>("mutualContactsRequired", Optional),
        field<&GroupCallErrors::conflict>("conflict", Optional),
        field<&GroupCallErrors::answeredElsewhere>("answeredElsewhere", Optional),
        field<&GroupCallErrors::full>("full", Optional),
        field<&GroupCallErrors::updateRequired>("updateRequired", Optional),
    };
};

struct GroupCallResponse
{
    std::optional<GroupCallState> call;
    std::optional<GroupCallErrors> errors;
    bool ok = false;

    bool operator==(const GroupCallResponse &) const = default;
    static constexpr std::string_view kName = "GroupCallResponse";
    static constexpr auto kFields = std::tuple {
        field<&GroupCallResponse::call>("call", Optional),
        field<&GroupCallResponse::errors>("errors", Optional),
        field<&GroupCallResponse::ok>("ok", Required),
    };
};

using GroupCallMemberBuilder = Builder<GroupCallMember>;
using GroupCallRosterUpdateBuilder = Builder<GroupCallRosterUpdate>;
using GroupCallStateBuilder = Builder<GroupCallState>;
using GroupCallErrorsBuilder = Builder<GroupCallErrors>;
using GroupCallResponseBuilder = Builder<GroupCallResponse>;

} // namespace api
