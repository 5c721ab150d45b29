#pragma once

// The chat composer's reach outside the chats area: the typing and link preview settings, the
// typing signal, the drafts' chat service, the photo runtime with its compose page, the file
// picker and the clipboard image.

#include <QString>
#include <memory>
#include <string>

class QObject;

namespace core::state {
class Container;
}

namespace chats {
class ChatComposerModel;
class ChatController;
} // namespace chats

namespace app {

chats::ChatComposerModel *makeChatComposerModel(core::state::Container &container,
    std::shared_ptr<chats::ChatController> controller, std::string peerId, QString peerName,
    QObject *parent);

} // namespace app
