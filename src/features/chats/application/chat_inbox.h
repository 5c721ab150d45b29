#pragma once

// The account's one watcher of its mailbox: owns the live event connection, routes events by
// type, and runs the inbox check (never two at once; requests meanwhile fold into one repeat)
// on events, on a 60-second timer and on request. Notifications carry no message text.

#include "core/events/event_connection.h"
#include "features/chats/application/chat_service.h"

#include <QTimer>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <string>
#include <string_view>

namespace chats {

// What the inbox reaches outside the chat engine; each member may be left empty.
struct InboxHooks
{
    std::function<QCoro::Task<std::shared_ptr<ChatService>>()> service;
    // Shows "Новое сообщение" for the chat (the peer id is the payload); false when not shown.
    std::function<QCoro::Task<bool>(std::string peer)> notify;
    std::function<bool()> messageNotifications;
    std::function<bool()> sendReadReceipts;
    std::function<void(const core::Event &)> callEvent;
    std::function<void(const std::string &peer)> typing;
    std::function<void(const std::string &peer)> receipts;
    std::function<void(const core::Event &)> security;
    std::function<void()> serviceChat;
};

class ChatInbox
{
public:
    enum class Route {
        Call,
        Ready,
        Security,
        ContactsUpdated,
        Typing,
        Receipts,
        Emergency,
        ChatUpdated,
        Disconnected,
        Check,
    };
    static constexpr std::chrono::seconds kInterval {60};

    static Route route(std::string_view type);

    explicit ChatInbox(InboxHooks hooks);
    ~ChatInbox();

    void start(
        QString apiOrigin, std::string deviceSecret, core::EventConnectionOptions options = {});
    void stop();
    QCoro::Task<void> check();
    void handleEvent(const core::Event &event);

    // What the screens tell the inbox.
    std::optional<std::string> activePeerId;
    bool appVisible = true;
    std::optional<std::string> openPeerId;
    std::function<void()> refreshOpenChat;

    const std::map<std::string, std::int64_t> &unreadChats() const { return m_unread; }
    bool started() const { return m_started; }
    bool connected() const { return m_connected; }
    int passes() const { return m_passes; }

private:
    QCoro::Task<void> pass(std::uint64_t generation);
    QCoro::Task<void> announce(std::shared_ptr<ChatService> service, std::string peer);
    std::optional<std::string> chatOnScreen() const;
    bool refreshesOpenChat(const core::Event &event) const;
    void checkAndRefresh(const core::Event &event);

    InboxHooks m_hooks;
    std::unique_ptr<core::EventConnection> m_events;
    QTimer m_timer;
    bool m_started = false;
    bool m_checking = false;
    bool m_recheck = false;
    bool m_connected = false;
    std::uint64_t m_generation = 0;
    int m_passes = 0;
    std::map<std::string, std::int64_t> m_unread;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace chats
