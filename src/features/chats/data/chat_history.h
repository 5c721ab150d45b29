#pragma once

// The account's message history and feeds as the chat engine sees them: one record per message
// shared by every device, a feed of record changes per chat, the feed of shared chat states and
// the feed of deletions. The encrypted history implements it; its failures arrive as
// HistoryError with the flags the engine branches on.

#include "core/failure/failure.h"
#include "core/state/provider.h"
#include "features/chats/data/chat_state_sharing.h"
#include "features/chats/domain/chat_models.h"

#include <cstdint>
#include <optional>
#include <qcoro/qcorotask.h>
#include <string>
#include <vector>

namespace chats {

struct HistoryErrorFlags
{
    bool destroyed = false; // the history or its key generation is gone
    bool temporary = false; // no answer, or a server error
    bool conflict = false;
    bool gone = false; // the record was deleted on the server
};

class HistoryError : public core::Failure
{
public:
    explicit HistoryError(std::string message, HistoryErrorFlags flags = {})
        : core::Failure(std::move(message), "history")
        , m_flags(flags)
    { }
    bool destroyed() const { return m_flags.destroyed; }
    bool temporary() const { return m_flags.temporary; }
    bool conflict() const { return m_flags.conflict; }
    bool gone() const { return m_flags.gone; }

private:
    HistoryErrorFlags m_flags;
};

struct HistoryRecordEntry
{
    std::string id;
    std::int64_t revision = 0;
    std::int64_t sequence = 0; // change sequence
    std::int64_t created = 0; // creation sequence
    Json content = Json::object();
    // The revision was sealed inside the record; false for records written before that.
    bool sealed = false;
};

struct HistoryRecordPage
{
    std::vector<HistoryRecordEntry> entries;
    std::int64_t cursor = 0;
    bool hasMore = false;
    std::optional<std::int64_t> latestSequence;
};

struct SharedStateChange
{
    std::string peer;
    std::int64_t sequence = 0;
    // None for the account's own id, which is never decoded.
    std::optional<SharedChatState> state;
};

struct SharedStatePage
{
    std::vector<SharedStateChange> states;
    std::int64_t cursor = 0;
    bool hasMore = false;
};

struct DeletionMark
{
    std::string recordId;
    std::string peer;
    std::int64_t sequence = 0;
};

struct DeletionPage
{
    std::vector<DeletionMark> marks;
    std::int64_t cursor = 0;
    bool hasMore = false;
};

class ChatHistory
{
public:
    virtual ~ChatHistory() = default;
    virtual QCoro::Task<HistoryRecordEntry> create(std::string peer, std::string id, Json content)
        = 0;
    virtual QCoro::Task<HistoryRecordEntry> put(std::string peer, std::string id, Json content,
        std::optional<Json> base, std::int64_t revision)
        = 0;
    virtual QCoro::Task<std::optional<HistoryRecordEntry>> get(std::string peer, std::string id)
        = 0;
    virtual QCoro::Task<void> remove(std::string id) = 0;
    // Newest first; `before` 0 for the newest page.
    virtual QCoro::Task<HistoryRecordPage> page(std::string peer, std::int64_t before) = 0;
    virtual QCoro::Task<HistoryRecordPage> changes(std::int64_t after, std::string peer) = 0;
    virtual QCoro::Task<void> ensureCurrentKey() = 0;
    // States of `ownId` come undecoded.
    virtual QCoro::Task<SharedStatePage> states(std::int64_t after, std::string ownId) = 0;
    virtual QCoro::Task<DeletionPage> deletions(std::int64_t after) = 0;
};

// The active account's history; App installs the encrypted history behind it (none until then).
extern const core::state::Provider<ChatHistory> chatHistoryProvider;

} // namespace chats
