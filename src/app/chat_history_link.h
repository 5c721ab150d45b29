#pragma once

// The chat engine's shared states kept in the encrypted history: the engine and the history
// each stay within their own area, and App joins them here.

#include "features/chats/data/chat_history.h"
#include "features/chats/data/chat_state_sharing.h"

#include <functional>
#include <memory>
#include <qcoro/qcorotask.h>

namespace core::state {
class Container;
}
namespace history {
class ChatStates;
class HistoryGateway;
class HistoryRecords;
} // namespace history

namespace app {

// Conflicts become the engine's SharedStateConflict; other history failures become the engine's
// HistoryError with the same text and flags.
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

// The message records and feeds of the encrypted history for the engine.
class HistoryChatRecords final : public chats::ChatHistory
{
public:
    struct Parts
    {
        std::shared_ptr<history::HistoryRecords> records;
        std::shared_ptr<history::ChatStates> states;
        std::shared_ptr<history::HistoryGateway> gateway;
    };
    using Source = std::function<QCoro::Task<Parts>()>;
    explicit HistoryChatRecords(Source source);

    QCoro::Task<chats::HistoryRecordEntry> create(
        std::string peer, std::string id, chats::Json content) override;
    QCoro::Task<chats::HistoryRecordEntry> put(std::string peer, std::string id,
        chats::Json content, std::optional<chats::Json> base, std::int64_t revision) override;
    QCoro::Task<std::optional<chats::HistoryRecordEntry>> get(
        std::string peer, std::string id) override;
    QCoro::Task<void> remove(std::string id) override;
    QCoro::Task<chats::HistoryRecordPage> page(std::string peer, std::int64_t before) override;
    QCoro::Task<chats::HistoryRecordPage> changes(std::int64_t after, std::string peer) override;
    QCoro::Task<void> ensureCurrentKey() override;
    QCoro::Task<chats::SharedStatePage> states(std::int64_t after, std::string ownId) override;
    QCoro::Task<chats::DeletionPage> deletions(std::int64_t after) override;

private:
    Source m_source;
};

void installChatHistoryLink(core::state::Container &container);

} // namespace app
