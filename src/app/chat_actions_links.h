#pragma once

// The chat screen's message actions reach contacts, the own profile, the photo runtime and the
// clipboard through their host; App fills it in here, so that the chat area links none of them.

#include <QString>
#include <memory>
#include <string>

class QObject;

namespace core::state {
class Container;
}

namespace chats {
class ChatController;
class ChatMessageActions;
} // namespace chats

namespace app {

chats::ChatMessageActions *makeChatMessageActions(core::state::Container &container,
    std::shared_ptr<chats::ChatController> controller, std::string peerId, QString peerName,
    QObject *parent);

} // namespace app
