#pragma once

// The service chat of the signed-in, unlocked account: the view the screen shows, a copy of the
// stream in the account's chat vault pulled with a cursor, reads, older pages and clearing on
// this device, and the security notice delivery after every completed sync. Operations run one
// at a time; refreshes coalesce into at most one more pass.

// moc cannot read the JSON library these records bring in.
#ifndef Q_MOC_RUN
#include "core/state/async_holder.h"
#include "features/chats/data/serial_gate.h"
#include "features/service_chat/application/security_notice_delivery.h"
#include "features/service_chat/domain/service_chat.h"
#endif

#include <QObject>
#include <QVariantList>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

namespace chats {
class ChatVault;
class VaultTransaction;
} // namespace chats

namespace service_chat {

struct ServiceChatView
{
    std::optional<ServiceSummary> summary;
    std::vector<ServiceCard> cards; // newest first
    bool hasMore = false;
    bool failed = false;
};

// What the account and PIN session holders say now; none without an active account or without
// a valid PIN session of that account.
struct ServiceChatSession
{
    std::shared_ptr<ServiceChatGateway> gateway;
    std::string deviceSecret;
    std::uint64_t sessionId = 0; // changes with every PIN session
};

struct ServiceChatEnvironment
{
    std::function<std::optional<ServiceChatSession>()> current;
    std::function<QCoro::Task<std::shared_ptr<chats::ChatVault>>()> vault;
    // A delivery with its notifications, sound and ledger openers; the controller sets its
    // gateway, secret, current-check and screen check.
    std::function<SecurityNoticeDelivery()> delivery;
    std::function<QCoro::Task<QVariantList>()> capture; // delivered "service-chat" notifications
    std::function<QCoro::Task<void>(QVariantList)> dismiss;
};

class ServiceChatController : public QObject
{
    Q_OBJECT
public:
    explicit ServiceChatController(ServiceChatEnvironment environment, QObject *parent = nullptr);
    ~ServiceChatController() override;

    const ServiceChatView &view() const { return m_view; }

    // The holder's rebuild on a change of account or PIN session: back to the initial view.
    void reset();
    // The holder is gone: running operations end without touching anything.
    void dispose();

    QCoro::Task<void> refresh();
    QCoro::Task<void> readVisible(std::int64_t through, std::function<bool()> canRead);
    QCoro::Task<void> more();
    QCoro::Task<bool> clear();

    void setScreenActive(
        const void *owner, bool active, std::function<std::optional<bool>()> visible = {});
    bool screenVisible() const;

    static std::string keyPrefix(const std::string &deviceSecret);

signals:
    void viewChanged();

private:
    QCoro::Task<void> runRefresh();
    QCoro::Task<void> syncPass();
    bool holds(const ServiceChatSession &captured) const;
    void publish(ServiceChatView view);
    void markFailed();
    std::vector<ServiceCard> merge(chats::VaultTransaction &t, const std::string &prefix,
        const ServicePage &newest, const std::function<bool()> &check);

    ServiceChatEnvironment m_env;
    ServiceChatView m_view;
    chats::SerialGate m_queue;
    // Tells refreshes waiting for the running one that it ended, or that the controller went:
    // each waiter keeps it, so the controller's end also ends their wait.
    std::shared_ptr<core::state::AsyncHolderSignals> m_refreshDone
        = std::make_shared<core::state::AsyncHolderSignals>();
    bool m_alive = true;
    bool m_refreshing = false;
    bool m_again = false;
    bool m_readFailed = false;
    std::map<const void *, std::function<std::optional<bool>()>> m_screens;
};

} // namespace service_chat
