#pragma once

// The service chat's state holders. What they see of the active account and its PIN session
// comes through serviceChatAccessProvider, which App fills from the PIN lock and rebuilds on every
// change of either; so each holder here starts again for a new account or session.

#include "core/state/async_holder.h"
#include "core/state/container.h"
#include "features/service_chat/data/service_chat_background.h"
#include "features/service_chat/data/service_chat_gateway.h"

#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <string>

namespace core {
class HttpClient;
class HostMessenger;
} // namespace core
namespace chats {
class ChatVault;
}

namespace service_chat {

class ServiceChatController;
class LockedSecurityNoticeMonitor;

struct ServiceChatAccess
{
    // The active account, only in its active phase.
    std::optional<std::string> accountId;
    std::string deviceSecret;
    // The PIN session read at this build: 0 for none; whether it is the account's own; whether it
    // is still the very session held and valid (asked live).
    std::uint64_t sessionId = 0;
    bool ownSession = false;
    std::function<bool()> sessionValid;
    // The active account's device secret now (asked live); empty without an account.
    std::function<std::string()> deviceSecretNow;
    // The PIN credentials for the account's session, standard padded Base64.
    std::optional<std::string> pinGrantBase64;
    std::optional<std::string> pinProofBase64;
    std::shared_ptr<core::HttpClient> http;
    std::shared_ptr<core::HostMessenger> messenger;
    // The notification sound's name; none once its holder is gone.
    std::function<std::optional<QString>()> sound;

    bool unlocked() const { return accountId && ownSession && sessionValid && sessionValid(); }
};
extern const core::state::Provider<ServiceChatAccess> serviceChatAccessProvider;

// Fails with ServiceChatFailure unless the account is unlocked.
extern const core::state::Provider<ServiceChatGateway> serviceChatGatewayProvider;

using ServiceChatVaultHolder = core::state::AsyncHolder<chats::ChatVault>;
// The chat service's vault; fails without an account or a valid PIN session.
extern const core::state::Provider<ServiceChatVaultHolder> serviceChatVaultProvider;

// One controller for the process; every change of account or PIN session resets its view.
extern const core::state::Provider<ServiceChatController> serviceChatControllerProvider;

// Runs a monitor (the value) while the active account is locked; none otherwise.
extern const core::state::Provider<LockedSecurityNoticeMonitor> lockedSecurityNoticeMonitorProvider;

// What a background push needs of the process when nothing else runs.
struct BackgroundPushHost
{
    // The general background push handler, for every other type.
    std::function<QCoro::Task<void>(BackgroundPush)> general;
    std::function<QCoro::Task<std::optional<std::string>>()> pendingLogoutAccountId;
    // The stored account: id, device secret, active phase.
    struct Account
    {
        std::string id;
        std::string deviceSecret;
        bool active = false;
    };
    std::function<QCoro::Task<std::optional<Account>>()> loadAccount;
    std::string apiOrigin;
    std::optional<QString> directory;
    std::shared_ptr<core::HostMessenger> messenger;
    // Test stand-ins; the process's notifications and a client of our own otherwise.
    ShowSecurity showSecurity;
    std::shared_ptr<core::HttpClient> http;
};

// The handler of a background security push. No push service hands one over on this platform.
QCoro::Task<void> serviceChatBackgroundPush(BackgroundPush message, BackgroundPushHost host);

} // namespace service_chat
