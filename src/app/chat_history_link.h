#pragma once

// The chat engine's shared states kept in the encrypted history: the engine and the history
// each stay within their own area, and App joins them here.

#include "features/chats/data/chat_state_sharing.h"

#include <functional>
#include <memory>
#include <qcoro/qcorotask.h>

namespace core::state {
class Container;
}
namespace history {
class ChatStates;
}

namespace app {

// Conflicts become the engine's SharedStateConflict; other history failures pass unchanged.
class HistoryChatStateSharing final : public chats::ChatStateSharing
{
public:
    // Gives the history's chat states once the account's history key is open.
    using Source = std::function<QCoro::Task<std::shared_ptr<history::ChatStates>>()>;
    explicit HistoryChatStateSharing(Source source);

    QCoro::Task<std::int64_t> put(
        std::string peer, chats::Json state, std::int64_t expected) override;
    QCoro::Task<std::optional<chats::SharedChatState>> get(std::string peer) override;

private:
    Source m_source;
};

void installChatHistoryLink(core::state::Container &container);

} // namespace app
