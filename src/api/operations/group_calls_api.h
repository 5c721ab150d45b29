// The group-call operations under /api/v1/calls/groups. Every one answers with the group call's
// state or the flags of a refusal (GroupCallResponse). Decline, join and leave are POSTs without
// a body. Callers put "Authorization" into the options' headers.
#pragma once

#include "api/model/group_calls_requests.h"
#include "api/model/group_calls_state.h"
#include "api/operations/call.h"

#include <memory>
#include <string_view>

namespace api {

class GroupCallsApi
{
public:
    GroupCallsApi(std::shared_ptr<core::HttpClient> client, const SerializerRegistry &serializers);

    // POST /api/v1/calls/groups
    QCoro::Task<Response<GroupCallResponse>> createGroupCall(
        const CreateGroupCallRequest &createGroupCallRequest, CallOptions options = {}) const;
    // GET /api/v1/calls/groups/incoming
    QCoro::Task<Response<GroupCallResponse>> getIncomingGroupCall(CallOptions options = {}) const;
    // GET /api/v1/calls/groups/{groupId}
    QCoro::Task<Response<GroupCallResponse>> getGroupCall(
        std::string_view groupId, CallOptions options = {}) const;
    // POST /api/v1/calls/groups/{groupId}/decline
    QCoro::Task<Response<GroupCallResponse>> declineGroupCall(
        std::string_view groupId, CallOptions options = {}) const;
    // POST /api/v1/calls/groups/{groupId}/invite
    QCoro::Task<Response<GroupCallResponse>> inviteGroupCallParticipant(std::string_view groupId,
        const InviteGroupCallRequest &inviteGroupCallRequest, CallOptions options = {}) const;
    // POST /api/v1/calls/groups/{groupId}/join
    QCoro::Task<Response<GroupCallResponse>> joinGroupCall(
        std::string_view groupId, CallOptions options = {}) const;
    // POST /api/v1/calls/groups/{groupId}/leave
    QCoro::Task<Response<GroupCallResponse>> leaveGroupCall(
        std::string_view groupId, CallOptions options = {}) const;

private:
    QCoro::Task<Response<GroupCallResponse>> action(
        std::string_view path, std::string_view groupId, CallOptions options) const;
    Call call(const char *method, std::string_view path) const;

    std::shared_ptr<core::HttpClient> m_client;
    const SerializerRegistry &m_serializers;
};

} // namespace api
