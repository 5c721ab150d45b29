#pragma once

// One delivery path of security notices: ask the server for the pending announcement, claim it
// in the shared ledger, show at most one system notification for it, record it as done and
// acknowledge it. Several paths (processes too) may run at once; the ledger keeps it to one.

#include "features/service_chat/data/security_notice_ledger.h"
#include "features/service_chat/data/service_chat_gateway.h"

#include <QVariantMap>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <string>

namespace service_chat {

// Shows one security notification; answers whether it was shown. AppNotifications::showSecurity
// in the application.
using ShowSecurity = std::function<QCoro::Task<bool>(QString type, QString sound)>;

struct SecurityNoticeDelivery
{
    std::shared_ptr<ServiceChatGateway> gateway;
    std::string deviceSecret;
    ShowSecurity showSecurity;
    std::function<bool()> isCurrent;
    std::function<QCoro::Task<std::optional<bool>>()> sessionCurrent;
    std::function<std::optional<QString>()> sound;
    std::function<std::optional<bool>()> screenVisible;
    std::function<std::shared_ptr<SecurityNoticeLedger>(const std::string &)> openLedger;
    std::function<std::shared_ptr<SecurityNoticeLedger>(const std::string &, const std::string &)>
        openLegacyLedger;

    QCoro::Task<void> deliver(std::optional<std::int64_t> maximumThrough = std::nullopt,
        std::optional<std::int64_t> remoteThrough = std::nullopt, bool remotelyShown = false);
    QCoro::Task<void> deliverLegacy(QVariantMap data, bool remotelyShown = false);

private:
    QCoro::Task<bool> current() const;
    QString soundName() const;
};

// The ledger openers of the application: the file in the private chat directory.
std::function<std::shared_ptr<SecurityNoticeLedger>(const std::string &)> ledgerOpener(
    std::string directory);
std::function<std::shared_ptr<SecurityNoticeLedger>(const std::string &, const std::string &)>
legacyLedgerOpener(std::string directory);

} // namespace service_chat
