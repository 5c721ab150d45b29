/*
 * Builds and sends the group-call requests. A public method picks the verb and route, fills in the
 * id and body where there is one, and returns the task that send() gives for a GroupCallResponse.
 * call() supplies the client, the registry and the security setting, and action() adds the shape
 * shared by decline, join and leave. No group id is kept between calls, so the caller passes it
 * each time.
 */
#include "api/operations/group_calls_api.h"

namespace api {

// The client is co-owned, but the registry is held by reference and must outlive this object.
GroupCallsApi::GroupCallsApi(
    std::shared_ptr<core::HttpClient> client, const SerializerRegistry &serializers)
    : m_client(std::move(client))
    , m_serializers(serializers)
{ }

// Every route of this class starts here, so a change to the security setting reaches them all.
Call GroupCallsApi::call(const char *method, std::string_view path) const
{
    return Call(m_client, m_serializers, method, path, Security::DeviceSecret);
}

QCoro::Task<Response<GroupCallResponse>> GroupCallsApi::createGroupCall(
    const CreateGroupCallRequest &createGroupCallRequest, CallOptions options) const
{
    return call("POST", "/api/v1/calls/groups")
        .body(createGroupCallRequest)
        .send<GroupCallResponse>(std::move(options));
}

QCoro::Task<Response<GroupCallResponse>> GroupCallsApi::getIncomingGroupCall(
    CallOptions options) const
{
    return call("GET", "/api/v1/calls/groups/incoming").send<GroupCallResponse>(std::move(options));
}

QCoro::Task<Response<GroupCallResponse>> GroupCallsApi::getGroupCall(
    std::string_view groupId, CallOptions options) const
{
    // The name given to path() must match the placeholder in braces: a groupId of "g1" leads to
    // /api/v1/calls/groups/g1.
    return call("GET", "/api/v1/calls/groups/{groupId}")
        .path("groupId", groupId)
        .send<GroupCallResponse>(std::move(options));
}

// Decline, join and leave: a POST with no body and no content type.
QCoro::Task<Response<GroupCallResponse>> GroupCallsApi::action(
    std::string_view path, std::string_view groupId, CallOptions options) const
{
    return call("POST", path).path("groupId", groupId).send<GroupCallResponse>(std::move(options));
}

QCoro::Task<Response<GroupCallResponse>> GroupCallsApi::declineGroupCall(
    std::string_view groupId, CallOptions options) const
{
    return action("/api/v1/calls/groups/{groupId}/decline", groupId, std::move(options));
}

QCoro::Task<Response<GroupCallResponse>> GroupCallsApi::inviteGroupCallParticipant(
    std::string_view groupId, const InviteGroupCallRequest &inviteGroupCallRequest,
    CallOptions options) const
{
    // This POST carries a body, so it cannot go through action().
    return call("POST", "/api/v1/calls/groups/{groupId}/invite")
        .path("groupId", groupId)
        .body(inviteGroupCallRequest)
        .send<GroupCallResponse>(std::move(options));
}

QCoro::Task<Response<GroupCallResponse>> GroupCallsApi::joinGroupCall(
    std::string_view groupId, CallOptions options) const
{
    return action("/api/v1/calls/groups/{groupId}/join", groupId, std::move(options));
}

QCoro::Task<Response<GroupCallResponse>> GroupCallsApi::leaveGroupCall(
    std::string_view groupId, CallOptions options) const
{
    return action("/api/v1/calls/groups/{groupId}/leave", groupId, std::move(options));
}

} // namespace api
