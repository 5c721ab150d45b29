#include "features/chats/application/chat_inbox.h"

#include "features/chats/application/chat_service_keys.h"

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcChats)

namespace chats {

ChatInbox::Route ChatInbox::route(std::string_view type)
{
    if (type.starts_with("call."))
        return Route::Call;
    if (type == "ready")
        return Route::Ready;
    if (type == "device.pin-locked" || type == "device.connected" || type == "service.updated")
        return Route::Security;
    if (type == "contacts.updated")
        return Route::ContactsUpdated;
    if (type == "chat.typing")
        return Route::Typing;
    if (type == "chat.receipts")
        return Route::Receipts;
    if (type == "emergency.alert")
        return Route::Emergency;
    if (type == "chat.updated")
        return Route::ChatUpdated;
    if (type == "disconnected")
        return Route::Disconnected;
    return Route::Check;
}

ChatInbox::ChatInbox(InboxHooks hooks)
    : m_hooks(std::move(hooks))
{
    m_timer.setInterval(std::chrono::duration_cast<std::chrono::milliseconds>(kInterval));
    QObject::connect(&m_timer, &QTimer::timeout, [this] {
        if (m_hooks.serviceChat)
            m_hooks.serviceChat();
        check();
    });
}

ChatInbox::~ChatInbox()
{
    *m_alive = false;
    stop();
}

void ChatInbox::start(
    QString apiOrigin, std::string deviceSecret, core::EventConnectionOptions options)
{
    if (!m_started) {
        m_started = true;
        if (!m_events) {
            m_events = std::make_unique<core::EventConnection>(
                std::move(apiOrigin), std::move(deviceSecret),
                [this](const core::Event &event) { handleEvent(event); }, std::move(options));
        }
        m_events->start();
        m_timer.start();
    }
    if (m_hooks.serviceChat)
        m_hooks.serviceChat();
    if (m_connected)
        check();
}

void ChatInbox::stop()
{
    m_started = false;
    ++m_generation;
    m_timer.stop();
    if (m_events)
        m_events->stop();
    m_connected = false;
}

std::optional<std::string> ChatInbox::chatOnScreen() const
{
    return appVisible ? activePeerId : std::nullopt;
}

bool ChatInbox::refreshesOpenChat(const core::Event &event) const
{
    const auto type = event.value("type", std::string());
    if (type == "ready" || type == "history" || type == "contacts.updated")
        return true;
    const auto peer = event.find("peerId");
    if (peer == event.end() || !peer->is_string() || !openPeerId || *peer != *openPeerId)
        return false;
    return type == "calls.history" || type == "calls.read" || type == "calls.missed"
        || type == "chat.updated" || type == "chat.read" || type == "chat.deleted";
}

void ChatInbox::checkAndRefresh(const core::Event &event)
{
    check();
    if (refreshOpenChat && refreshesOpenChat(event))
        refreshOpenChat();
}

void ChatInbox::handleEvent(const core::Event &event)
{
    if (!m_started || !event.is_object())
        return;
    const auto type = event.value("type", std::string());
    const auto peerIt = event.find("peerId");
    const std::optional<std::string> peer = peerIt != event.end() && peerIt->is_string()
        ? std::optional<std::string>(peerIt->get<std::string>())
        : std::nullopt;
    switch (route(type)) {
    case Route::Call:
        if (m_hooks.callEvent)
            m_hooks.callEvent(event);
        return;
    case Route::Ready:
        if (m_hooks.serviceChat)
            m_hooks.serviceChat();
        m_connected = true;
        checkAndRefresh(event);
        return;
    case Route::Security:
        if (m_hooks.security)
            m_hooks.security(event);
        return;
    case Route::Typing:
        if (peer && m_hooks.typing)
            m_hooks.typing(*peer);
        return;
    case Route::Receipts:
        if (peer && peer == openPeerId && m_hooks.receipts)
            m_hooks.receipts(*peer);
        return;
    case Route::Disconnected:
        m_connected = false;
        checkAndRefresh(event);
        return;
    case Route::ContactsUpdated:
    case Route::Emergency:
    case Route::ChatUpdated:
    case Route::Check:
        checkAndRefresh(event);
        return;
    }
}

QCoro::Task<void> ChatInbox::check()
{
    if (m_checking) {
        m_recheck = true;
        co_return;
    }
    m_checking = true;
    const auto alive = m_alive;
    const auto generation = m_generation;
    auto failure = std::make_shared<std::exception_ptr>();
    do {
        m_recheck = false;
        co_await keys::caught(pass(generation), failure);
        if (!*alive)
            co_return;
        if (*failure)
            qCWarning(lcChats) << "an inbox check ended early";
    } while (m_recheck && !*failure && generation == m_generation);
    m_checking = false;
    if (m_recheck && m_started) {
        m_recheck = false;
        check();
    }
}

QCoro::Task<void> ChatInbox::pass(std::uint64_t generation)
{
    ++m_passes;
    if (!m_hooks.service)
        co_return;
    const auto alive = m_alive;
    auto service = co_await m_hooks.service();
    if (!*alive || generation != m_generation || !service)
        co_return;
    const bool share = m_hooks.sendReadReceipts ? m_hooks.sendReadReceipts() : true;
    const auto counts = co_await service->checkInbox(share);
    if (!*alive || generation != m_generation)
        co_return;
    m_unread = counts;
    for (const auto &[peer, count] : counts) {
        if (peer == chatOnScreen())
            continue;
        co_await announce(service, peer);
        if (!*alive || generation != m_generation)
            co_return;
    }
    auto ignored = std::make_shared<std::exception_ptr>();
    co_await keys::caught(service->publishAcceptedKeys(), ignored);
}

QCoro::Task<void> ChatInbox::announce(std::shared_ptr<ChatService> service, std::string peer)
{
    std::int64_t incoming = 0;
    std::int64_t notified = 0;
    co_await service->vault()->update([&](VaultTransaction &tx) {
        const auto record = tx.readLocal("inbox:" + peer);
        incoming = keys::integer(record, "incoming");
        notified = keys::integer(record, "notified");
    });
    if (incoming <= notified)
        co_return;
    // The notification is shown between transactions: nothing waits on the host while the
    // vault is held.
    bool shown = true;
    if (!m_hooks.messageNotifications || m_hooks.messageNotifications()) {
        shown = false;
        if (m_hooks.notify) {
            const bool delivered = co_await m_hooks.notify(peer);
            shown = delivered;
        }
    }
    if (!shown)
        co_return;
    co_await service->vault()->update([&](VaultTransaction &tx) {
        auto record = tx.readLocal("inbox:" + peer).value_or(Json::object());
        record["notified"] = std::max(keys::integer(record, "notified"), incoming);
        tx.write("inbox:" + peer, record);
    });
}

} // namespace chats
