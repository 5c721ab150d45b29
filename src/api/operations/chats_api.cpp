/*
 * Turns chat operations into HTTP requests, one method per route. Each method starts a Call
 * through call(), adds the path, query and body values its route needs, and hands the options to
 * send(), whose template argument names the answer type. The methods are plain functions, not
 * coroutines: they return the task that send() makes, and the temporary Call is destroyed as they
 * return.
 */
#include "api/operations/chats_api.h"

namespace api {

// The client is shared and lives at least as long as this object; the registry is kept as a
// reference, so its owner must keep it alive for longer.
ChatsApi::ChatsApi(std::shared_ptr<core::HttpClient> client, const SerializerRegistry &serializers)
    : m_client(std::move(client))
    , m_serializers(serializers)
{ }

// Every chat operation declares the device secret.
Call ChatsApi::call(const char *method, std::string_view path) const
{
    return Call(m_client, m_serializers, method, path, Security::DeviceSecret);
}

QCoro::Task<Response<ChatListResponse>> ChatsApi::listChats(CallOptions options) const
{
    return call("GET", "/api/v1/chats").send<ChatListResponse>(std::move(options));
}

QCoro::Task<Response<GetChatKeysResponse>> ChatsApi::getChatKeys(
    std::string_view peerId, CallOptions options) const
{
    return call("GET", "/api/v1/chats/{peerId}/keys")
        .path("peerId", peerId)
        .send<GetChatKeysResponse>(std::move(options));
}

QCoro::Task<Response<PublishKeysResponse>> ChatsApi::publishChatKeys(std::string_view peerId,
    const PublishChatKeysRequest &publishChatKeysRequest, CallOptions options) const
{
    return call("PUT", "/api/v1/chats/{peerId}/keys")
        .path("peerId", peerId)
        .body(publishChatKeysRequest)
        .send<PublishKeysResponse>(std::move(options));
}

// With `after` = 40 and no `confirmed` the query is ?after=40&includePurged=true; `confirmed` = 38
// adds &confirmed=38. The caller keeps both positions, as nothing is stored here.
QCoro::Task<Response<SyncMessagesResponse>> ChatsApi::syncChatMessages(std::string_view peerId,
    std::int64_t after, std::optional<std::int64_t> confirmed, CallOptions options) const
{
    // The limit is 4,194,304 bytes. A full page holds 100 * 32,768 = 3,276,800 ciphertext
    // characters, which at one byte each leaves 917,504 bytes, about 9,175 a message, for the
    // other members. Larger pages or messages need a larger limit.
    return call("GET", "/api/v1/chats/{peerId}/messages")
        .answerLimits(kMaxSyncAnswerBytes)
        .path("peerId", peerId)
        .query("after", after)
        .query("includePurged", true)
        .query("confirmed", confirmed)
        .send<SyncMessagesResponse>(std::move(options));
}

QCoro::Task<Response<SendMessageResponse>> ChatsApi::sendChatMessage(std::string_view peerId,
    const SendMessageRequest &sendMessageRequest, CallOptions options) const
{
    return call("POST", "/api/v1/chats/{peerId}/messages")
        .path("peerId", peerId)
        .body(sendMessageRequest)
        .send<SendMessageResponse>(std::move(options));
}

QCoro::Task<Response<DeleteMessageResponse>> ChatsApi::deleteChatMessage(
    std::string_view peerId, std::string_view messageId, CallOptions options) const
{
    return call("DELETE", "/api/v1/chats/{peerId}/messages/{messageId}")
        .path("peerId", peerId)
        .path("messageId", messageId)
        .send<DeleteMessageResponse>(std::move(options));
}

QCoro::Task<Response<ReadMessagesResponse>> ChatsApi::readChatMessages(std::string_view peerId,
    const ReadMessagesRequest &readMessagesRequest, CallOptions options) const
{
    return call("POST", "/api/v1/chats/{peerId}/read")
        .path("peerId", peerId)
        .body(readMessagesRequest)
        .send<ReadMessagesResponse>(std::move(options));
}

QCoro::Task<Response<TypingResponse>> ChatsApi::sendTyping(
    std::string_view peerId, CallOptions options) const
{
    return call("POST", "/api/v1/chats/{peerId}/typing")
        .path("peerId", peerId)
        .send<TypingResponse>(std::move(options));
}

} // namespace api
