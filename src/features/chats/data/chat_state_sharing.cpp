/*
 * Holds the providers for shared chat state and history, and an in-memory ChatStateSharing with
 * revision checks. Reading the sharing provider before one is installed throws, while the history
 * provider yields null, which its users must handle.
 */
#include "features/chats/data/chat_state_sharing.h"

#include "features/chats/data/chat_history.h"
#include "features/chats/domain/chat_failure.h"

#include <stdexcept>

namespace chats {

const core::state::Provider<ChatStateSharing> chatStateSharingProvider {
    "chatStateSharing", [](core::state::Ref &) -> std::shared_ptr<ChatStateSharing> {
        throw std::logic_error("chat state sharing is not installed");
    }};

// Without an installed history the chats stay on this device.
const core::state::Provider<ChatHistory> chatHistoryProvider {
    "chatHistory", [](core::state::Ref &) -> std::shared_ptr<ChatHistory> { return nullptr; }};

QCoro::Task<std::int64_t> MemoryChatStateSharing::put(
    std::string peer, Json state, std::int64_t expected)
{
    auto &stored = m_states[peer];
    // Only a writer that knows the current revision may replace the state: at revision 3,
    // expecting 3 stores 4, while expecting 2 throws and leaves state and write count alone.
    if (stored.revision != expected)
        throw SharedStateConflict();
    stored = SharedChatState {expected + 1, std::move(state)};
    ++m_writes;
    co_return stored.revision;
}

QCoro::Task<std::optional<SharedChatState>> MemoryChatStateSharing::get(std::string peer)
{
    // Counts lookups that find nothing too.
    ++m_reads;
    const auto it = m_states.find(peer);
    if (it == m_states.end())
        co_return std::nullopt;
    // A copy: co_return hands an lvalue on by moving it.
    SharedChatState copy = it->second;
    co_return copy;
}

} // namespace chats
