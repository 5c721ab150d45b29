/*
 * Maps each call operation to one Call, whose path template, parameters and record are filled in
 * by a chain ending in send. The operations keep no state between requests: following a call from
 * start through accept, frames and end is up to the caller, who passes the callId or peerId each
 * time. Problems with a path value or a record surface when the returned task is awaited, not at
 * the call site.
 */
#include "api/operations/calls_api.h"

namespace api {

// Takes a share in the client but merely refers to the registry, which therefore has to outlive
// this object and its running requests.
CallsApi::CallsApi(std::shared_ptr<core::HttpClient> client, const SerializerRegistry &serializers)
    : m_client(std::move(client))
    , m_serializers(serializers)
{ }

// Every call operation declares the device secret.
Call CallsApi::call(const char *method, std::string_view path) const
{
    return Call(m_client, m_serializers, method, path, Security::DeviceSecret);
}

// The record is serialized before this returns, so the caller may change or drop it while the
// request is under way.
QCoro::Task<Response<StartCallResponse>> CallsApi::startCall(
    const StartCallRequest &startCallRequest, CallOptions options) const
{
    return call("POST", "/api/v1/calls")
        .body(startCallRequest)
        .send<StartCallResponse>(std::move(options));
}

// send is called directly on the temporary here, which picks the overload that moves the Call.
// After a setter, which returns an lvalue reference, the other overload copies it; either way the
// coroutine owns its Call.
QCoro::Task<Response<IncomingCallResponse>> CallsApi::getIncomingCall(CallOptions options) const
{
    return call("GET", "/api/v1/calls/incoming").send<IncomingCallResponse>(std::move(options));
}

// The path and body steps could be swapped, since prepare assembles the request in its own fixed
// order.
QCoro::Task<Response<AcceptCallResponse>> CallsApi::acceptCall(
    std::string_view callId, const AcceptCallRequest &acceptCallRequest, CallOptions options) const
{
    return call("POST", "/api/v1/calls/{callId}/accept")
        .path("callId", callId)
        .body(acceptCallRequest)
        .send<AcceptCallResponse>(std::move(options));
}

QCoro::Task<Response<EndCallResponse>> CallsApi::endCall(
    std::string_view callId, const EndCallRequest &endCallRequest, CallOptions options) const
{
    return call("POST", "/api/v1/calls/{callId}/end")
        .path("callId", callId)
        .body(endCallRequest)
        .send<EndCallResponse>(std::move(options));
}

// Each frame is a request of its own; nothing here waits for an earlier one, so a caller that
// needs frames in order must await each task before sending the next.
QCoro::Task<Response<CallFrameResponse>> CallsApi::sendCallFrame(std::string_view callId,
    const SendCallFrameRequest &sendCallFrameRequest, CallOptions options) const
{
    return call("POST", "/api/v1/calls/{callId}/frames")
        .path("callId", callId)
        .body(sendCallFrameRequest)
        .send<CallFrameResponse>(std::move(options));
}

QCoro::Task<Response<IceServersResponse>> CallsApi::getCallIceServers(
    std::string_view callId, const IceServersRequest &iceServersRequest, CallOptions options) const
{
    return call("POST", "/api/v1/calls/{callId}/ice-servers")
        .path("callId", callId)
        .body(iceServersRequest)
        .send<IceServersResponse>(std::move(options));
}

// The peer is named by the path alone as far as this method goes; it neither reads the record nor
// compares it with peerId.
QCoro::Task<Response<CallKeyResponse>> CallsApi::publishCallKey(std::string_view peerId,
    const PublishCallKeyRequest &publishCallKeyRequest, CallOptions options) const
{
    return call("PUT", "/api/v1/calls/keys/{peerId}")
        .path("peerId", peerId)
        .body(publishCallKeyRequest)
        .send<CallKeyResponse>(std::move(options));
}

QCoro::Task<Response<CallKeyResponse>> CallsApi::getPeerCallKey(
    std::string_view peerId, CallOptions options) const
{
    return call("GET", "/api/v1/calls/keys/{peerId}")
        .path("peerId", peerId)
        .send<CallKeyResponse>(std::move(options));
}

// Shares its path with getCallHistory up to the peer segment. An empty peerId there fails before
// sending, so it cannot turn into this request by accident.
QCoro::Task<Response<CallHistoryMetadataResponse>> CallsApi::getCallHistoryMetadata(
    CallOptions options) const
{
    return call("GET", "/api/v1/calls/history")
        .send<CallHistoryMetadataResponse>(std::move(options));
}

// before uses the integer overload of query and goes out as decimal text: 1500 becomes "1500". It
// is passed on unchecked, negative values included.
QCoro::Task<Response<CallHistoryResponse>> CallsApi::getCallHistory(
    std::string_view peerId, std::int64_t before, CallOptions options) const
{
    return call("GET", "/api/v1/calls/history/{peerId}")
        .path("peerId", peerId)
        .query("before", before)
        .send<CallHistoryResponse>(std::move(options));
}

// The fixed "/read" follows the parameter, so a peerId of "a b" gives
// "/api/v1/calls/history/a%20b/read".
QCoro::Task<Response<ReadCallHistoryResponse>> CallsApi::readCallHistory(std::string_view peerId,
    const ReadCallHistoryRequest &readCallHistoryRequest, CallOptions options) const
{
    return call("POST", "/api/v1/calls/history/{peerId}/read")
        .path("peerId", peerId)
        .body(readCallHistoryRequest)
        .send<ReadCallHistoryResponse>(std::move(options));
}

} // namespace api
