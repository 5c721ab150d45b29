/*
 * Enters the chat records into the serializer registry that the caller passes in: sending,
 * syncing, deleting and reading messages, chat lists, keys, typing and verification. Records are
 * named by their type alone, and nested ones such as VerificationFrame get a line of their own as
 * well.
 */
#include "api/model/chats_key_bundle.h"
#include "api/model/chats_keys.h"
#include "api/model/chats_list.h"
#include "api/model/chats_messages.h"
#include "api/model/chats_verification.h"
#include "api/model/record_areas.h"
#include "api/serializer_registry.h"

namespace api {

void registerChatsRecords(SerializerRegistry &registry)
{
    registry.add<SendMessageRequest>();
    registry.add<SendMessageResponse>();
    registry.add<SendMessageErrors>();
    registry.add<EncryptedMessage>();
    registry.add<SyncMessagesResponse>();
    registry.add<MessagesResponse>();
    registry.add<SyncMessagesErrors>();
    registry.add<DeleteMessageResponse>();
    registry.add<DeleteMessageErrors>();
    registry.add<ChatSummary>();
    registry.add<ChatListResponse>();
    registry.add<ChatKeyBundle>();
    registry.add<GetChatKeysResponse>();
    registry.add<GetChatKeysErrors>();
    registry.add<PublishChatKeysRequest>();
    registry.add<PublishKeysResponse>();
    registry.add<PublishKeysErrors>();
    registry.add<ReadMessagesRequest>();
    registry.add<ReadMessagesResponse>();
    registry.add<ReadMessagesErrors>();
    registry.add<TypingResponse>();
    registry.add<TypingErrors>();
    // The nested frame and event are added beside the response that lists them, so that each can
    // be read and written alone.
    registry.add<VerificationFrame>();
    registry.add<VerificationEvent>();
    registry.add<VerificationErrors>();
    registry.add<VerificationResponse>();
}

} // namespace api
