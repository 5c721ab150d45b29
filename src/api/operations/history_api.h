// The history area: the history key's server share, destroying all history, per-chat states
// with revisions, per-message records and the three feeds (chat states, record changes,
// deletions). Callers put "Authorization" and the PIN credential into the options' headers; the
// operations judge neither `ok` nor the flags (see model/history_checks.h).
#pragma once

#include "api/model/history_chat_state.h"
#include "api/model/history_key.h"
#include "api/model/history_record.h"
#include "api/operations/call.h"

#include <cstdint>
#include <memory>
#include <string_view>

namespace api {

class HistoryApi
{
public:
    // Every history answer: a page of up to 100 sealed states or records, whose size no rule
    // bounds closely, or one of them.
    static constexpr qint64 kMaxAnswerBytes = 32 * 1024 * 1024;

    HistoryApi(std::shared_ptr<core::HttpClient> client, const SerializerRegistry &serializers);

    // POST /api/v1/history/key: the server makes a new generation and its share. No body.
    QCoro::Task<Response<HistoryKeyResponse>> createHistoryKey(CallOptions options = {}) const;
    // GET /api/v1/history/key
    QCoro::Task<Response<HistoryKeyResponse>> getHistoryKey(CallOptions options = {}) const;
    // DELETE /api/v1/history
    QCoro::Task<Response<DestroyHistoryResponse>> destroyHistory(CallOptions options = {}) const;

    // GET /api/v1/history/chats/{peerId}/state
    QCoro::Task<Response<ChatStateResponse>> getChatState(
        std::string_view peerId, CallOptions options = {}) const;
    // PUT /api/v1/history/chats/{peerId}/state
    QCoro::Task<Response<ChatStateResponse>> putChatState(std::string_view peerId,
        const PutChatStateRequest &putChatStateRequest, CallOptions options = {}) const;
    // GET /api/v1/history/states?after=
    QCoro::Task<Response<ChatStatesPageResponse>> listChatStateChanges(
        std::int64_t after, CallOptions options = {}) const;

    // GET /api/v1/history/chats/{peerId}/records?before=&byCreation=true; `before` 0 asks for
    // the newest page.
    QCoro::Task<Response<HistoryPageResponse>> listChatHistory(
        std::string_view peerId, std::int64_t before, CallOptions options = {}) const;
    // GET /api/v1/history/records?after=&peerId=
    QCoro::Task<Response<HistoryPageResponse>> listHistoryChanges(
        std::int64_t after, std::string_view peerId, CallOptions options = {}) const;
    // GET /api/v1/history/deletions?after=
    QCoro::Task<Response<HistoryDeletionsResponse>> listHistoryDeletions(
        std::int64_t after, CallOptions options = {}) const;

    // GET, PUT and DELETE /api/v1/history/records/{recordId}
    QCoro::Task<Response<GetHistoryRecordResponse>> getHistoryRecord(
        std::string_view recordId, CallOptions options = {}) const;
    QCoro::Task<Response<PutHistoryRecordResponse>> putHistoryRecord(std::string_view recordId,
        const PutHistoryRecordRequest &putHistoryRecordRequest, CallOptions options = {}) const;
    QCoro::Task<Response<DeleteHistoryRecordResponse>> deleteHistoryRecord(
        std::string_view recordId, CallOptions options = {}) const;

private:
    Call call(const char *method, std::string_view path) const;

    std::shared_ptr<core::HttpClient> m_client;
    const SerializerRegistry &m_serializers;
};

} // namespace api
