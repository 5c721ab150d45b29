#pragma once

// What the chat screen watches for one open conversation: the chat view, one refresh or action
// at a time with folded follow-up refreshes, the cached copy before the first refresh, and
// deletions taken out of the view at once. It owns no chat data; the chat service does.

#include "features/chats/domain/chat_models.h"
#include "features/chats/domain/chat_view.h"

#include <QObject>
#include <coroutine>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <set>
#include <string>
#include <vector>

namespace chats {

class ChatService;

struct ChatScreenState
{
    ChatView view;
    bool busy = false;
    bool showProgress = false;
    std::optional<std::string> error;
    bool loaded = false;
};

// What the controller needs from outside the chat engine.
struct ChatControllerHost
{
    // The account's chat service; throws when none is available.
    std::function<std::shared_ptr<ChatService>()> service;
    // The delivered system notifications of a chat, captured and later cleared.
    std::function<std::vector<std::shared_ptr<void>>(const std::string &peer)> capture;
    std::function<void(const std::string &peer, std::vector<std::shared_ptr<void>> captured)>
        clearNotifications;
    // Whether the chat inbox's chat on screen is this peer while the app is visible.
    std::function<bool(const std::string &peer)> onScreen;
    std::function<QCoro::Task<void>()> checkInbox;
    std::function<bool()> sendReadReceipts;
    std::function<void()> invalidatePreviews;
    std::function<void(std::exception_ptr)> reportReadFailure;
    // Whether the callbacks above may still be called: false once whatever handed them out is
    // gone (the account's registry of controllers, and the application behind it). Unset: yes.
    std::function<bool()> reachable;
};

class ChatController : public QObject, public std::enable_shared_from_this<ChatController>
{
    Q_OBJECT
public:
    using Action = std::function<QCoro::Task<void>(std::shared_ptr<ChatService>)>;

    ChatController(std::string peerId, ChatControllerHost host);
    ~ChatController() override;

    const std::string &peerId() const { return m_peerId; }
    const ChatScreenState &state() const { return m_state; }
    // What the state's view changed against the view of the state published before it.
    const ViewChanges &changes() const { return m_changes; }
    // Subscribes to the service's deletions and outgoing messages of this chat.
    void attach(const std::shared_ptr<ChatService> &service);
    // Results that arrive later are dropped.
    void dispose();

    QCoro::Task<bool> run(bool showProgress = true, bool resume = false);
    QCoro::Task<void> reload(std::optional<std::string> clearing = std::nullopt);
    QCoro::Task<void> refreshReceipts();
    QCoro::Task<bool> enqueue(std::string text, std::optional<LinkPreview> preview = std::nullopt,
        std::optional<std::string> replyTo = std::nullopt);
    QCoro::Task<bool> enqueuePhoto(
        Json photo, std::string caption, std::optional<std::string> replyTo = std::nullopt);
    // The failure text to show as a passing notice, or none.
    QCoro::Task<std::optional<std::string>> change(Action action);
    QCoro::Task<void> retryMessage(std::string id);
    QCoro::Task<bool> acknowledge(std::int64_t sequence, std::int64_t callId = 0);
    QCoro::Task<bool> loadOlder();

signals:
    void stateChanged();

private:
    struct Idle;

    bool alive() const { return !m_disposed; }
    void publish(ChatScreenState next, ViewChanges changes);
    // What a view read from the service changed against the one shown now.
    ViewChanges changesTo(const ChatView &next, const std::shared_ptr<ChatService> &service) const;
    ChatView shown(ChatView view) const { return view.withoutMessages(m_removed); }
    void removed(const std::string &peer, const std::set<std::string> &ids);
    QCoro::Task<void> showCached(std::shared_ptr<ChatService> service);
    QCoro::Task<void> waitIdle();
    void markIdle();
    QCoro::Task<void> runPendingRefresh();

    std::string m_peerId;
    ChatControllerHost m_host;
    ChatScreenState m_state;
    ViewChanges m_changes;
    bool m_disposed = false;
    bool m_pendingRefresh = false;
    bool m_pendingProgress = false;
    bool m_pendingReload = false;
    int m_resumeWaiters = 0;
    std::set<std::string> m_removed;
    std::vector<std::shared_ptr<void>> m_captured;
    std::int64_t m_capturedSequence = 0;
    std::vector<std::coroutine_handle<>> m_idleWaiters;
    bool m_loadingOlder = false;
    std::optional<std::string> m_olderError;
    std::shared_ptr<bool> m_subscribed;
};

} // namespace chats
