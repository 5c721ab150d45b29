#pragma once

// The chat engine's state holders: the account's chat service, the inbox and the counts it
// publishes. App fills the service from the account, the PIN session and the history key, and
// gives the inbox what it reaches outside the engine; the photo and emergency runtimes come in
// through narrow interfaces that stay absent until their areas provide them.

#include "core/state/async_holder.h"
#include "core/state/container.h"
#include "features/chats/application/chat_inbox.h"
#include "features/chats/application/chat_photos.h"
#include "features/chats/domain/chat_models.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <set>
#include <string>
#include <vector>

namespace core {
class HttpClient;
}
namespace history {
class HistoryKey;
}
namespace pin {
class PinSession;
}

namespace chats {

class ChatService;

using ChatServiceHolder = core::state::AsyncHolder<ChatService>;
// Yields the service only for the pair (active account, PIN session); any change of either, of
// the history key or of the photo runtime rebuilds it. Fails with "Сначала завершите
// регистрацию." until App installs the assembly.
extern const core::state::Provider<ChatServiceHolder> chatServiceProvider;

// Opens the account's photo runtime; an empty function while there is none.
using ChatPhotoRuntimeSource = std::function<QCoro::Task<std::shared_ptr<ChatPhotoRuntime>>()>;
extern const core::state::Provider<ChatPhotoRuntimeSource> chatPhotoRuntimeProvider;

// The account's emergency runtime, built beside the chat service when the PIN session carries
// the local protection it needs.
class ChatEmergencyRuntime
{
public:
    virtual ~ChatEmergencyRuntime() = default;
    virtual QCoro::Task<void> refresh() = 0;
    virtual QCoro::Task<void> close() = 0;
};
// What the runtime is built from: the service's account, the PIN session and history key it was
// built with (the engine only passes them on), and its current check.
struct ChatEmergencyInputs
{
    std::string accountId;
    std::string deviceSecret;
    std::shared_ptr<core::HttpClient> http;
    std::function<bool()> current;
    std::weak_ptr<ChatService> service;
    std::shared_ptr<pin::PinSession> session;
    std::shared_ptr<history::HistoryKey> historyKey;
};
using ChatEmergencyFactory
    = std::function<std::shared_ptr<ChatEmergencyRuntime>(ChatEmergencyInputs inputs)>;
// Empty while no emergency runtime exists.
extern const core::state::Provider<ChatEmergencyFactory> chatEmergencyRuntimeProvider;

// Unread count per peer (only entries above 0), set by every inbox check.
class UnreadChats
{
public:
    const std::map<std::string, std::int64_t> &value() const { return m_value; }
    void set(std::map<std::string, std::int64_t> value) { m_value = std::move(value); }

private:
    std::map<std::string, std::int64_t> m_value;
};
extern const core::state::Provider<UnreadChats> unreadChatsProvider;

class MutedChats
{
public:
    explicit MutedChats(core::state::Container *container = nullptr)
        : m_container(container)
    { }
    const std::set<std::string> &value() const { return m_value; }
    // Sets the holder and tells its watchers; the new value.
    const std::set<std::string> &replace(std::set<std::string> peers);

private:
    core::state::Container *m_container;
    std::set<std::string> m_value;
};
extern const core::state::Provider<MutedChats> mutedChatsProvider;

// The number of incoming contact requests; none before the first successful count.
class IncomingRequestCount
{
public:
    std::optional<std::int64_t> value() const { return m_value; }
    void set(std::optional<std::int64_t> value) { m_value = value; }

private:
    std::optional<std::int64_t> m_value;
};
extern const core::state::Provider<IncomingRequestCount> incomingRequestCountProvider;

// The service chat's unread count (0 until its summary is loaded); App fills it from the
// service chat.
extern const core::state::Provider<std::int64_t> serviceChatUnreadProvider;

// Incoming requests + unread of chats that are not muted + the service chat's unread.
extern const core::state::Provider<std::int64_t> attentionCountProvider;

// Whether the PIN session is none now, and a way to hear when it changes; App fills it from the
// PIN lock. Empty members: never locked.
struct ChatSessionLock
{
    std::function<bool()> locked;
    std::function<core::state::Subscription(std::function<void()>)> onChange;
};
extern const core::state::Provider<ChatSessionLock> chatSessionLockProvider;

// What the inbox reaches outside the engine; App fills it. The chat service and the count
// holders are joined by chatInboxProvider itself.
extern const core::state::Provider<InboxHooks> chatInboxHooksProvider;

// The process's one inbox; stopped when the PIN session becomes none, disposed with the holder.
extern const core::state::Provider<ChatInbox> chatInboxProvider;

// Peers whose "chatprefs:" record says muted.
QCoro::Task<std::set<std::string>> mutedPeers(std::shared_ptr<ChatVault> vault);

} // namespace chats
