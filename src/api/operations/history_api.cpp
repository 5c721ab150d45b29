/*
 * Builds and sends the requests for stored chat history: its key, the state of each chat, the
 * records and the change feeds. Each operation starts from call(), which fixes the security
 * setting and the answer limit, then adds path, query and body parts and returns the task from
 * send(). The class remembers no position in a feed, so the caller keeps the `after` or `before`
 * value and passes it to the next request.
 */
#include "api/operations/history_api.h"

namespace api {

// Copies of this object share the client and refer to the same registry, which must outlive them
// all.
HistoryApi::HistoryApi(
    std::shared_ptr<core::HttpClient> client, const SerializerRegistry &serializers)
    : m_client(std::move(client))
    , m_serializers(serializers)
{ }

// Every history operation declares the device secret. Its answers carry sealed chat states (a
// Signal session with its archived states and skipped message keys) or pages of up to 100 sealed
// records, all larger than the client's default allows.
Call HistoryApi::call(const char *method, std::string_view path) const
{
    // The limit comes to 32 * 1024 * 1024 = 33,554,432 bytes. It is set here for small answers
    // too, so an operation that built its Call directly would fall back to the client's default.
    return Call(m_client, m_serializers, method, path, Security::DeviceSecret)
        .answerLimits(kMaxAnswerBytes);
}

QCoro::Task<Response<HistoryKeyResponse>> HistoryApi::createHistoryKey(CallOptions options) const
{
    return call("POST", "/api/v1/history/key").send<HistoryKeyResponse>(std::move(options));
}

QCoro::Task<Response<HistoryKeyResponse>> HistoryApi::getHistoryKey(CallOptions options) const
{
    return call("GET", "/api/v1/history/key").send<HistoryKeyResponse>(std::move(options));
}

QCoro::Task<Response<DestroyHistoryResponse>> HistoryApi::destroyHistory(CallOptions options) const
{
    // The route names neither a chat nor a record, so this acts on the whole history;
    // deleteHistoryRecord is the call for a single record.
    return call("DELETE", "/api/v1/history").send<DestroyHistoryResponse>(std::move(options));
}

QCoro::Task<Response<ChatStateResponse>> HistoryApi::getChatState(
    std::string_view peerId, CallOptions options) const
{
    return call("GET", "/api/v1/history/chats/{peerId}/state")
        .path("peerId", peerId)
        .send<ChatStateResponse>(std::move(options));
}

QCoro::Task<Response<ChatStateResponse>> HistoryApi::putChatState(std::string_view peerId,
    const PutChatStateRequest &putChatStateRequest, CallOptions options) const
{
    // Same route as getChatState and the same answer type, so a caller can handle the state that
    // comes back from a write as it does one it has read.
    return call("PUT", "/api/v1/history/chats/{peerId}/state")
        .path("peerId", peerId)
        .body(putChatStateRequest)
        .send<ChatStateResponse>(std::move(options));
}

QCoro::Task<Response<ChatStatesPageResponse>> HistoryApi::listChatStateChanges(
    std::int64_t after, CallOptions options) const
{
    return call("GET", "/api/v1/history/states")
        .query("after", after)
        .send<ChatStatesPageResponse>(std::move(options));
}

QCoro::Task<Response<HistoryPageResponse>> HistoryApi::listChatHistory(
    std::string_view peerId, std::int64_t before, CallOptions options) const
{
    // Pages through one chat with `before`, while the change feeds take `after`. `byCreation` is
    // fixed to true, so callers cannot ask for another order through this method. For peer "p1"
    // and `before` 50 the request is /api/v1/history/chats/p1/records?before=50&byCreation=true.
    return call("GET", "/api/v1/history/chats/{peerId}/records")
        .path("peerId", peerId)
        .query("before", before)
        .query("byCreation", true)
        .send<HistoryPageResponse>(std::move(options));
}

QCoro::Task<Response<HistoryPageResponse>> HistoryApi::listHistoryChanges(
    std::int64_t after, std::string_view peerId, CallOptions options) const
{
    // Here the peer is a query parameter and not part of the path, and `after` comes first in the
    // argument list, the reverse of listChatHistory.
    return call("GET", "/api/v1/history/records")
        .query("after", after)
        .query("peerId", peerId)
        .send<HistoryPageResponse>(std::move(options));
}

QCoro::Task<Response<HistoryDeletionsResponse>> HistoryApi::listHistoryDeletions(
    std::int64_t after, CallOptions options) const
{
    return call("GET", "/api/v1/history/deletions")
        .query("after", after)
        .send<HistoryDeletionsResponse>(std::move(options));
}

QCoro::Task<Response<GetHistoryRecordResponse>> HistoryApi::getHistoryRecord(
    std::string_view recordId, CallOptions options) const
{
    return call("GET", "/api/v1/history/records/{recordId}")
        .path("recordId", recordId)
        .send<GetHistoryRecordResponse>(std::move(options));
}

QCoro::Task<Response<PutHistoryRecordResponse>> HistoryApi::putHistoryRecord(
    std::string_view recordId, const PutHistoryRecordRequest &putHistoryRecordRequest,
    CallOptions options) const
{
    // The caller chooses the record id, and it goes into the path separately from the body.
    return call("PUT", "/api/v1/history/records/{recordId}")
        .path("recordId", recordId)
        .body(putHistoryRecordRequest)
        .send<PutHistoryRecordResponse>(std::move(options));
}

QCoro::Task<Response<DeleteHistoryRecordResponse>> HistoryApi::deleteHistoryRecord(
    std::string_view recordId, CallOptions options) const
{
    return call("DELETE", "/api/v1/history/records/{recordId}")
        .path("recordId", recordId)
        .send<DeleteHistoryRecordResponse>(std::move(options));
}

} // namespace api
