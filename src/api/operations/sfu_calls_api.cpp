/*
 * Builds and sends the requests that move calls onto the SFU and set up a session there. All of
 * them are POSTs with a body, so call() fixes the verb and takes only the path. Prepare, keys and
 * ready address one group by id and answer with an SfuSessionResponse. This class neither tracks
 * nor enforces an order between them; that is left to the caller.
 */
#include "api/operations/sfu_calls_api.h"

namespace api {

SfuCallsApi::SfuCallsApi(
    std::shared_ptr<core::HttpClient> client, const SerializerRegistry &serializers)
    : m_client(std::move(client))
    , m_serializers(serializers)
{ }

Call SfuCallsApi::call(std::string_view path) const
{
    return Call(m_client, m_serializers, "POST", path, Security::DeviceSecret);
}

QCoro::Task<Response<SfuCapabilitiesResponse>> SfuCallsApi::checkSfuCapabilities(
    const SfuCapabilitiesRequest &sfuCapabilitiesRequest, CallOptions options) const
{
    return call("/api/v1/calls/sfu/capabilities")
        .body(sfuCapabilitiesRequest)
        .send<SfuCapabilitiesResponse>(std::move(options));
}

// Takes the id of a personal call, not of a group, and answers with a GroupCallResponse, the type
// the group-call operations return, where the session steps below return an SfuSessionResponse.
QCoro::Task<Response<GroupCallResponse>> SfuCallsApi::upgradePersonalCallToSfu(
    std::string_view callId, const SfuPersonalRequest &sfuPersonalRequest,
    CallOptions options) const
{
    return call("/api/v1/calls/sfu/personal/{callId}")
        .path("callId", callId)
        .body(sfuPersonalRequest)
        .send<GroupCallResponse>(std::move(options));
}

QCoro::Task<Response<SfuSessionResponse>> SfuCallsApi::prepareSfuSession(
    std::string_view groupId, const SfuPrepareRequest &sfuPrepareRequest, CallOptions options) const
{
    return call("/api/v1/calls/sfu/{groupId}/prepare")
        .path("groupId", groupId)
        .body(sfuPrepareRequest)
        .send<SfuSessionResponse>(std::move(options));
}

QCoro::Task<Response<SfuSessionResponse>> SfuCallsApi::sendSfuKeys(
    std::string_view groupId, const SfuKeysRequest &sfuKeysRequest, CallOptions options) const
{
    return call("/api/v1/calls/sfu/{groupId}/keys")
        .path("groupId", groupId)
        .body(sfuKeysRequest)
        .send<SfuSessionResponse>(std::move(options));
}

QCoro::Task<Response<SfuSessionResponse>> SfuCallsApi::confirmSfuReady(
    std::string_view groupId, const SfuReadyRequest &sfuReadyRequest, CallOptions options) const
{
    return call("/api/v1/calls/sfu/{groupId}/ready")
        .path("groupId", groupId)
        .body(sfuReadyRequest)
        .send<SfuSessionResponse>(std::move(options));
}

} // namespace api
