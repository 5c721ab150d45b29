#pragma once

// The account's one watcher of its mailbox: owns the live event connection, routes events by
// type, and runs the inbox check (never two at once; requests meanwhile fold into one repeat)
// on events, on a 60-second timer and on request. Notifications carry no message text.

#include "core/events/event_connection.h"
#include "core/time/utc_time.h"
#include "features/chats/application/chat_service.h"

#include <QTimer>
#include <QVariantList>
#include <QVariantMap>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <set>
#include <string>
#include <string_view>

namespace chats {

// The account the inbox works for.
struct InboxAccount
{
    std::string id;
    std::string deviceSecret;
    QString apiOrigin;
    // The trust the account's HTTP client has, for the event socket to the same server.
    std::optional<QSslConfiguration> tls;
};

// The account's alerts as the inbox check sees them after a sync of the alert inbox.
struct InboxAlerts
{
    struct Alert
    {
        std::string id;
        std::string sender;
        // When the account opened it: a first check leaves out what is an hour old or more.
        core::UtcTime receivedAt;
    };
    std::vector<Alert> alerts;
    // The sync answered from its cached list because a receive failed recently.
    bool servedFromCache = false;
    std::optional<std::int64_t> cursor;
};

// What the inbox reaches outside the chat engine; each member may be left empty.
struct InboxHooks
{
    std::function<QCoro::Task<std::shared_ptr<ChatService>>()> service;
    // The active account now; none while there is none.
    std::function<std::optional<InboxAccount>()> account;
    std::function<void(const std::string &accountId)> setNotificationAccount;
    std::function<QCoro::Task<void>()> requestPermission;
    // Subscribes to the notifications' push data; the result cancels the subscription.
    std::function<std::function<void()>(std::function<void(const QVariantMap &)>)> pushes;
    // Shows "Новое сообщение" for the chat (the peer id is the payload), or "Пропущенный звонок"
    // with the call's history id when one above 0 is given; false when not shown.
    std::function<QCoro::Task<bool>(std::string peer, std::int64_t missedCallId)> notify;
    std::function<bool()> messageNotifications;
    std::function<bool()> sendReadReceipts;
    // Every event whose type begins "call.", and "ready" (calls that rang meanwhile).
    std::function<void(const core::Event &)> callEvent;
    // "chat.typing" marks the peer as typing.
    std::function<void(const std::string &peer)> typing;
    std::function<void(const std::string &peer)> receipts;
    std::function<void(const core::Event &)> security;
    std::function<void()> serviceChat;
    // A security push: false when its scope is not this device's (then nothing is checked).
    std::function<bool(const QVariantMap &)> securityPush;
    std::function<void(const QVariantMap &)> callPush;
    // Delivered notifications of one group ("requests" or a peer id), and their removal.
    std::function<QCoro::Task<QVariantList>(QString group)> capture;
    std::function<QCoro::Task<void>(QVariantList captured)> dismiss;
    std::function<QCoro::Task<void>(QString group, QVariantList captured)> clear;
    // The ids of the incoming contact requests; none when the server gave no usable answer.
    std::function<QCoro::Task<std::optional<std::vector<std::string>>>()> incomingRequests;
    std::function<bool()> requestNotifications;
    std::function<QCoro::Task<bool>()> notifyRequest;
    // Syncs the account's alert inbox (urgent after an announced alert); none without one.
    std::function<QCoro::Task<std::optional<InboxAlerts>>(bool urgent)> emergencyAlerts;
    std::function<bool()> emergencyNotifications;
    // The clock the alert step measures an alert's age by; the system clock when empty.
    std::function<core::UtcTime()> now;
    // Shows the "emergency" notification; false when not shown.
    std::function<QCoro::Task<bool>()> notifyEmergency;
    // The open requests screen's reload; false when it ended in an error.
    std::function<QCoro::Task<bool>()> reloadRequests;
    std::function<QCoro::Task<void>()> reconcileRequests;
    // Where the counts go.
    std::function<void(const std::map<std::string, std::int64_t> &)> publishUnread;
    std::function<void(const std::set<std::string> &)> publishMuted;
    std::function<void(std::int64_t)> publishRequestCount;
    // The contact list and the previews reload.
    std::function<void()> resetLists;
    // "contacts.updated", before anything else: the call keys follow the mutual contacts.
    std::function<void()> contactsUpdated;
    // A pass ended with this failure (a destroyed history sends the account back to its gate).
    std::function<void(std::exception_ptr)> passFailed;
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
    // Alerts at least this old are not announced by a check that has no alert record yet.
    static constexpr std::chrono::hours kFirstRunAlertAge {1};

    static Route route(std::string_view type);

    explicit ChatInbox(InboxHooks hooks);
    ~ChatInbox();

    static constexpr std::size_t kSeenLimit = 512;
    // A "seen" list with `ids` added: oldest first, no repeats, the newest kSeenLimit kept.
    static std::vector<std::string> addSeen(
        const std::vector<std::string> &stored, const std::vector<std::string> &ids);

    // Starts for the active account the hooks name (nothing without one); the socket trusts
    // what the account's HTTP client trusts unless `options` say otherwise.
    void start(core::EventConnectionOptions options = {});
    void start(
        QString apiOrigin, std::string deviceSecret, core::EventConnectionOptions options = {});
    void stop();
    // stop, and the push subscription ends.
    void dispose();
    QCoro::Task<void> check();
    void handleEvent(const core::Event &event);
    QCoro::Task<void> handlePush(QVariantMap data);

    // What the screens tell the inbox.
    std::optional<std::string> activePeerId;
    bool appVisible = true;
    bool requestsOpen = false;
    std::optional<std::string> openPeerId;
    std::function<void()> refreshOpenChat;
    // The screen that set `activePeerId` / `openPeerId`: two screens of one chat overlap while
    // the chat moves between the page and the pane, and the one leaving must not clear the
    // other's.
    const void *activeScreen = nullptr;
    const void *openScreen = nullptr;
    // The newest sequence a screen of each chat acknowledged while it was read there: the next
    // screen of that chat (the chat moving between the page and the pane) takes it as read even
    // where the stored read mark lags behind.
    std::map<std::string, std::int64_t> readOnScreen;

    const std::map<std::string, std::int64_t> &unreadChats() const { return m_unread; }
    bool started() const { return m_started; }
    bool connected() const { return m_connected; }
    const std::map<std::string, std::int64_t> &pushMarks() const { return m_pushMarks; }
    int passes() const { return m_passes; }
    // The running timer's period; zero while stopped.
    std::chrono::milliseconds timerInterval() const
    {
        return m_timer.isActive() ? m_timer.intervalAsDuration() : std::chrono::milliseconds(0);
    }

private:
    using Marks = std::map<std::string, std::int64_t>;
    QCoro::Task<void> pass(std::uint64_t generation);
    QCoro::Task<bool> announce(std::shared_ptr<ChatService> service, std::string peer, bool muted,
        std::uint64_t generation);
    QCoro::Task<bool> requestStep(
        std::shared_ptr<ChatService> service, std::uint64_t generation, Marks snapshot);
    // Syncs the alert inbox and announces alerts not yet announced.
    QCoro::Task<void> emergencyStep(
        std::shared_ptr<ChatService> service, std::uint64_t generation, Marks snapshot);
    void mark(const std::string &key);
    void completePush(const std::string &key, const Marks &snapshot);
    bool alive(std::uint64_t generation) const { return generation == m_generation; }
    std::optional<std::string> chatOnScreen() const;
    bool refreshesOpenChat(const core::Event &event) const;
    void checkAndRefresh(const core::Event &event);

    InboxHooks m_hooks;
    std::unique_ptr<core::EventConnection> m_events;
    std::function<void()> m_pushCancel;
    std::optional<std::string> m_startedSecret;
    bool m_permissionRequested = false;
    Marks m_pushMarks;
    std::int64_t m_pushCounter = 0;
    // The alert wake-up the previous alert step saw: a wake-up makes one sync urgent, not every
    // sync while it waits.
    std::optional<std::int64_t> m_lastEmergencyMark;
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
