// The one-to-one call operations under /api/v1/calls: placing, polling, accepting and ending a
// call, in-call frames, the call's relay servers, pairwise call keys and the call history.
// Callers put "Authorization" (and, for the history, the PIN header) into the options' headers;
// the operations add no credential, map no status and retry nothing.
#pragma once

#include "api/model/calls.h"
#include "api/model/calls_history.h"
#include "api/model/calls_relays_keys.h"
#include "api/operations/call.h"

#include <cstdint>
#include <memory>
#include <string_view>

namespace api {

class CallsApi
{
public:
    CallsApi(std::shared_ptr<core::HttpClient> client, const SerializerRegistry &serializers);

    // POST /api/v1/calls
    QCoro::Task<Response<StartCallResponse>> startCall(
        const StartCallRequest &startCallRequest, CallOptions options = {}) const;
    // GET /api/v1/calls/incoming
    QCoro::Task<Response<IncomingCallResponse>> getIncomingCall(CallOptions options = {}) const;
    // POST /api/v1/calls/{callId}/accept
    QCoro::Task<Response<AcceptCallResponse>> acceptCall(std::string_view callId,
        const AcceptCallRequest &acceptCallRequest, CallOptions options = {}) const;
    // POST /api/v1/calls/{callId}/end
    QCoro::Task<Response<EndCallResponse>> endCall(std::string_view callId,
        const EndCallRequest &endCallRequest, CallOptions options = {}) const;
    // POST /api/v1/calls/{callId}/frames
    QCoro::Task<Response<CallFrameResponse>> sendCallFrame(std::string_view callId,
        const SendCallFrameRequest &sendCallFrameRequest, CallOptions options = {}) const;
    // POST /api/v1/calls/{callId}/ice-servers
    QCoro::Task<Response<IceServersResponse>> getCallIceServers(std::string_view callId,
        const IceServersRequest &iceServersRequest, CallOptions options = {}) const;
    // PUT /api/v1/calls/keys/{peerId}
    QCoro::Task<Response<CallKeyResponse>> publishCallKey(std::string_view peerId,
        const PublishCallKeyRequest &publishCallKeyRequest, CallOptions options = {}) const;
    // GET /api/v1/calls/keys/{peerId}
    QCoro::Task<Response<CallKeyResponse>> getPeerCallKey(
        std::string_view peerId, CallOptions options = {}) const;
    // GET /api/v1/calls/history
    QCoro::Task<Response<CallHistoryMetadataResponse>> getCallHistoryMetadata(
        CallOptions options = {}) const;
    // GET /api/v1/calls/history/{peerId}?before=: `before` goes out always, 0 included.
    QCoro::Task<Response<CallHistoryResponse>> getCallHistory(
        std::string_view peerId, std::int64_t before, CallOptions options = {}) const;
    // POST /api/v1/calls/history/{peerId}/read
    QCoro::Task<Response<ReadCallHistoryResponse>> readCallHistory(std::string_view peerId,
        const ReadCallHistoryRequest &readCallHistoryRequest, CallOptions options = {}) const;

private:
    Call call(const char *method, std::string_view path) const;

    std::shared_ptr<core::HttpClient> m_client;
    const SerializerRegistry &m_serializers;
};

} // namespace api
