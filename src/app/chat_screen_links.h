#pragma once

// The chat screen's reach outside the chat engine: the controllers' notifications, inbox and
// settings, and the screen's URL opener, avatars and companion models.

#include <QObject>
#include <QVariantMap>

namespace core::state {
class Container;
}

namespace chats {
class ChatScreenModel;
}

namespace app {

// Call before the chat controllers are first read.
void installChatControllers(core::state::Container &container);

// The screen of one peer ({id, title, nickname, displayName, avatarId}), owned by `parent`.
chats::ChatScreenModel *makeChatScreenModel(
    core::state::Container &container, const QVariantMap &peer, QObject *parent);

} // namespace app
