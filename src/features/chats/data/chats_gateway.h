#pragma once

// What the chat engine needs of the server's chat operations, in the engine's own small types.
// ChatsApi implements it over the generated client; tests may put a fault-injecting one in.

#include "api/model/chats_list.h"
#include "features/chats/data/signal_chat_store.h"

#include <cstdint>
#include <optional>
#include <qcoro/qcorotask.h>
#include <string>
#include <vector>

namespace chats {

using ChatSummary = api::ChatSummary;

struct WireMessage
{
    std::string id;
    std::string sender;
    std::int64_t sequence = 0;
    std::int64_t type = 0;
    std::string ciphertext;
    bool deleted = false;
    bool purged = false;
    std::optional<std::string> photoId;
    bool operator==(const WireMessage &) const = default;
};

struct WirePage
{
    std::vector<WireMessage> messages;
    std::int64_t nextCursor = 0;
    bool hasMore = false;
};

struct OutgoingPost
{
    std::string peer;
    std::string messageId;
    std::int64_t type = 0;
    std::string ciphertext;
    std::string consentId;
    std::optional<std::string> photoId;
    std::optional<std::string> relatedMessageId;
};

class ChatsGateway
{
public:
    // The failure code of a publication refused because another bundle is held for the consent.
    static constexpr const char *kKeyConflictCode = "keyConflict";

    virtual ~ChatsGateway() = default;
    // None when the peer has published no bundle yet.
    virtual QCoro::Task<std::optional<ChatPublicKeys>> keys(std::string peer) = 0;
    virtual QCoro::Task<void> publish(std::string peer, ChatPublicKeys keys, std::string consent)
        = 0;
    virtual QCoro::Task<std::vector<ChatSummary>> chats() = 0;
    virtual QCoro::Task<WireMessage> send(OutgoingPost post) = 0;
    virtual QCoro::Task<WirePage> sync(
        std::string peer, std::int64_t after, std::optional<std::int64_t> confirmed)
        = 0;
    virtual QCoro::Task<void> markRead(std::string peer, std::int64_t sequence, bool share) = 0;
    // Deleted for both sides; a message the server no longer has counts as deleted.
    virtual QCoro::Task<void> deleteForEveryone(std::string peer, std::string id) = 0;
};

} // namespace chats
