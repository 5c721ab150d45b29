// The media-unit operations under /api/v1/calls/sfu: the capability check, moving a one-to-one
// call onto the unit, and a device's media session in a group call (prepare, sender keys,
// ready). All five are POSTs with a JSON body. Callers put "Authorization" into the options.
#pragma once

#include "api/model/group_calls_state.h"
#include "api/model/sfu.h"
#include "api/operations/call.h"

#include <memory>
#include <string_view>

namespace api {

class SfuCallsApi
{
public:
    SfuCallsApi(std::shared_ptr<core::HttpClient> client, const SerializerRegistry &serializers);

    // POST /api/v1/calls/sfu/capabilities
    QCoro::Task<Response<SfuCapabilitiesResponse>> checkSfuCapabilities(
        const SfuCapabilitiesRequest &sfuCapabilitiesRequest, CallOptions options = {}) const;
    // POST /api/v1/calls/sfu/personal/{callId}: the answer is the group call the call became.
    QCoro::Task<Response<GroupCallResponse>> upgradePersonalCallToSfu(std::string_view callId,
        const SfuPersonalRequest &sfuPersonalRequest, CallOptions options = {}) const;
    // POST /api/v1/calls/sfu/{groupId}/prepare
    QCoro::Task<Response<SfuSessionResponse>> prepareSfuSession(std::string_view groupId,
        const SfuPrepareRequest &sfuPrepareRequest, CallOptions options = {}) const;
    // POST /api/v1/calls/sfu/{groupId}/keys
    QCoro::Task<Response<SfuSessionResponse>> sendSfuKeys(std::string_view groupId,
        const SfuKeysRequest &sfuKeysRequest, CallOptions options = {}) const;
    // POST /api/v1/calls/sfu/{groupId}/ready
    QCoro::Task<Response<SfuSessionResponse>> confirmSfuReady(std::string_view groupId,
        const SfuReadyRequest &sfuReadyRequest, CallOptions options = {}) const;

private:
    Call call(std::string_view path) const;

    std::shared_ptr<core::HttpClient> m_client;
    const SerializerRegistry &m_serializers;
};

} // namespace api
