#pragma once

// Where a chat's shared state goes so that the account's other devices see it: written at an
// expected revision, which fails with SharedStateConflict when another device wrote first.
// The encrypted history implements it; tests use MemoryChatStateSharing.

#include "core/state/provider.h"
#include "features/chats/domain/chat_models.h"

#include <cstdint>
#include <map>
#include <optional>
#include <qcoro/qcorotask.h>
#include <string>

namespace chats {

struct SharedChatState
{
    std::int64_t revision = 0;
    Json state = Json::object(); // "version" 1, "signal", optional "timer"
};

class ChatStateSharing
{
public:
    virtual ~ChatStateSharing() = default;
    // Stores the state at expectedRevision + 1 and returns that revision.
    virtual QCoro::Task<std::int64_t> put(std::string peer, Json state, std::int64_t expected) = 0;
    virtual QCoro::Task<std::optional<SharedChatState>> get(std::string peer) = 0;
};

// One account's shared states in memory; two devices of one account share one instance.
class MemoryChatStateSharing final : public ChatStateSharing
{
public:
    QCoro::Task<std::int64_t> put(std::string peer, Json state, std::int64_t expected) override;
    QCoro::Task<std::optional<SharedChatState>> get(std::string peer) override;
    std::size_t writes() const { return m_writes; }
    std::size_t reads() const { return m_reads; }

private:
    std::map<std::string, SharedChatState> m_states;
    std::size_t m_writes = 0;
    std::size_t m_reads = 0;
};

// The active account's shared states; App installs the encrypted history behind it.
extern const core::state::Provider<ChatStateSharing> chatStateSharingProvider;

} // namespace chats
