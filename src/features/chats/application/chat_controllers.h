#pragma once

// The open chats' controllers: one shared ChatController per peer for as long as someone holds
// it, and the chat previews that the home's lines read. Both follow the account's chat service:
// a new service rebuilds the registry (its controllers are disposed and screens take new ones)
// and the previews.

#include "core/state/async_holder.h"
#include "core/state/container.h"
#include "features/chats/application/chat_controller.h"
#include "features/chats/application/chat_providers.h"
#include "features/chats/domain/chat_models.h"

#include <map>
#include <memory>
#include <string>

namespace chats {

class ChatControllers
{
public:
    // `host` without `service`, `invalidatePreviews` and `reachable`: the registry fills those.
    ChatControllers(ChatControllerHost host, std::shared_ptr<ChatServiceHolder> service);
    ~ChatControllers();
    ChatControllers(const ChatControllers &) = delete;
    ChatControllers &operator=(const ChatControllers &) = delete;

    // The peer's controller, shared with every other holder of it; disposed when the last
    // holder lets go (or when the registry is rebuilt).
    std::shared_ptr<ChatController> hold(const std::string &peerId);
    // The held controller of the peer, or none.
    std::shared_ptr<ChatController> find(const std::string &peerId) const;
    void dispose();

private:
    struct Lease;
    void attachAll();

    ChatControllerHost m_host;
    std::shared_ptr<ChatServiceHolder> m_service;
    QMetaObject::Connection m_settled;
    std::map<std::string, std::weak_ptr<Lease>> m_leases;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

// What the controllers reach outside the chat engine (notifications, the inbox, settings); App
// fills it. The service and the previews' invalidation come from the registry itself.
extern const core::state::Provider<ChatControllerHost> chatControllerHostProvider;
// Rebuilt whenever the chat service holder is; watch it to learn that a held controller went.
extern const core::state::Provider<ChatControllers> chatControllerProvider;

using ChatPreviews = std::map<std::string, ChatPreview>;
using ChatPreviewsHolder = core::state::AsyncHolder<ChatPreviews>;
// The previews by peer with the alerts laid over them; reloads when the unread counts, the muted
// set, the alerts or the service change and when invalidated. Fails while there is no chat
// service.
extern const core::state::Provider<ChatPreviewsHolder> chatPreviewsProvider;

} // namespace chats
