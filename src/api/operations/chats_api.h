// The chat area: the chat list, chat key bundles, message pages, posting and deleting
// messages, read marks and typing. Callers put "Authorization" into the options' headers; the
// operations add no credential of their own and judge neither `ok` nor the flags (see
// model/chats_checks.h for the checks of whole answers).
#pragma once

#include "api/model/chats_keys.h"
#include "api/model/chats_list.h"
#include "api/model/chats_messages.h"
#include "api/operations/call.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace api {

class ChatsApi
{
public:
    // A sync page: up to 100 messages of up to 32,768 characters of ciphertext each, with their
    // other members.
    static constexpr qint64 kMaxSyncAnswerBytes = 4 * 1024 * 1024;

    ChatsApi(std::shared_ptr<core::HttpClient> client, const SerializerRegistry &serializers);

    // GET /api/v1/chats
    QCoro::Task<Response<ChatListResponse>> listChats(CallOptions options = {}) const;
    // GET /api/v1/chats/{peerId}/keys
    QCoro::Task<Response<GetChatKeysResponse>> getChatKeys(
        std::string_view peerId, CallOptions options = {}) const;
    // PUT /api/v1/chats/{peerId}/keys
    QCoro::Task<Response<PublishKeysResponse>> publishChatKeys(std::string_view peerId,
        const PublishChatKeysRequest &publishChatKeysRequest, CallOptions options = {}) const;
    // GET /api/v1/chats/{peerId}/messages?after=&includePurged=true[&confirmed=]: the messages
    // after `after`; purged ones are always listed, so the sequence has no holes.
    QCoro::Task<Response<SyncMessagesResponse>> syncChatMessages(std::string_view peerId,
        std::int64_t after, std::optional<std::int64_t> confirmed = {},
        CallOptions options = {}) const;
    // POST /api/v1/chats/{peerId}/messages
    QCoro::Task<Response<SendMessageResponse>> sendChatMessage(std::string_view peerId,
        const SendMessageRequest &sendMessageRequest, CallOptions options = {}) const;
    // DELETE /api/v1/chats/{peerId}/messages/{messageId}: deleted for both sides.
    QCoro::Task<Response<DeleteMessageResponse>> deleteChatMessage(
        std::string_view peerId, std::string_view messageId, CallOptions options = {}) const;
    // POST /api/v1/chats/{peerId}/read
    QCoro::Task<Response<ReadMessagesResponse>> readChatMessages(std::string_view peerId,
        const ReadMessagesRequest &readMessagesRequest, CallOptions options = {}) const;
    // POST /api/v1/chats/{peerId}/typing: no body and no content type.
    QCoro::Task<Response<TypingResponse>> sendTyping(
        std::string_view peerId, CallOptions options = {}) const;

private:
    Call call(const char *method, std::string_view path) const;

    std::shared_ptr<core::HttpClient> m_client;
    const SerializerRegistry &m_serializers;
};

} // namespace api
