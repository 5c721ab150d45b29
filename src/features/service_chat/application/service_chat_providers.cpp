/*
 * Connects the service chat to the account access kept in the state container and handles security
 * pushes that arrive in the background. The gateway, vault holder, controller and locked monitor
 * providers watch that access, so a change of account or session rebuilds them, while the
 * controller object itself is kept and only reset. An unlocked session delivers notices through
 * the controller, a locked one through the monitor. Background pushes use neither: they build
 * their own delivery from what the host supplies.
 */
#include "features/service_chat/application/service_chat_providers.h"

#include "core/diagnostics/global_diagnostics.h"
#include "core/network/http_client.h"
#include "core/network/http_client_provider.h"
#include "core/notifications/app_notifications.h"
#include "core/storage/chat_storage_directory.h"
#include "features/chats/application/chat_providers.h"
#include "features/chats/application/chat_service.h"
#include "features/service_chat/application/locked_security_notice_monitor.h"
#include "features/service_chat/application/security_notice_delivery.h"
#include "features/service_chat/application/service_chat_controller.h"
#include "features/service_chat/data/service_chat_api.h"
#include "features/service_chat/domain/security_push_scope.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcServiceChatHolders, "service_chat.holders")

namespace service_chat {

using core::state::Provider;
using core::state::Ref;

namespace {

std::shared_ptr<core::AppNotifications> notifications(core::state::Container *container)
{
    return container->read(core::appNotificationsProvider);
}

ShowSecurity showSecurityOf(std::shared_ptr<core::AppNotifications> notices)
{
    return [notices](QString type, QString sound) {
        return notices->showSecurity(std::move(type), std::move(sound));
    };
}

// The ledger lives in the private chat directory, which only the host can name.
struct LedgerPlace
{
    std::optional<std::string> directory;
};

QCoro::Task<std::string> directoryOf(
    std::shared_ptr<LedgerPlace> place, std::shared_ptr<core::HostMessenger> messenger)
{
    // The host is asked once and the answer stays in the shared place, where code that cannot wait
    // can also read it.
    if (!place->directory) {
        const QString found = co_await core::chatStorageDirectory(messenger);
        place->directory = found.toStdString();
    }
    auto directory = *place->directory;
    co_return directory;
}

void openLedgersAt(SecurityNoticeDelivery &delivery, const std::string &directory)
{
    delivery.openLedger = ledgerOpener(directory);
    delivery.openLegacyLedger = legacyLedgerOpener(directory);
}

QCoro::Task<std::shared_ptr<chats::ChatVault>> vaultNow(core::state::Container *container)
{
    auto vault = co_await core::state::settledValue(*container, serviceChatVaultProvider);
    co_return vault;
}

// Runs detached, so no caller would receive an exception. Both outcomes are put into the holder
// instead, and whoever waits for the vault gets either the vault or the failure. The shared
// pointer keeps the holder alive until then.
QCoro::Task<void> settleVault(
    std::shared_ptr<ServiceChatVaultHolder> holder, core::state::Container *container)
{
    try {
        const auto service
            = co_await core::state::settledValue(*container, chats::chatServiceProvider);
        holder->settle(ServiceChatVaultHolder::State(service->vault()));
    } catch (...) {
        holder->settle(ServiceChatVaultHolder::State::failed(std::current_exception()));
    }
}

// The environment's functions look up the providers when they are called, not when they are made,
// so one controller can serve successive accounts and sessions. They keep a plain pointer to the
// container, which must outlive the controller.
std::shared_ptr<ServiceChatController> makeController(core::state::Container *container)
{
    auto place = std::make_shared<LedgerPlace>();
    ServiceChatEnvironment env;
    env.current = [container]() -> std::optional<ServiceChatSession> {
        const auto access = container->read(serviceChatAccessProvider);
        if (!access->unlocked())
            return std::nullopt;
        // The gateway provider throws while the account is locked. Here that means the same as
        // having no session, so it is turned into an empty result.
        try {
            return ServiceChatSession {container->read(serviceChatGatewayProvider),
                access->deviceSecret, access->sessionId};
        } catch (...) {
            return std::nullopt;
        }
    };
    env.vault = [container, place]() -> QCoro::Task<std::shared_ptr<chats::ChatVault>> {
        const auto access = container->read(serviceChatAccessProvider);
        // The returned name is dropped on purpose: the call fills place, because the delivery
        // function below is no coroutine and cannot wait for the host.
        co_await directoryOf(place, access->messenger);
        auto vault = co_await vaultNow(container);
        co_return vault;
    };
    env.delivery = [container, place] {
        const auto access = container->read(serviceChatAccessProvider);
        SecurityNoticeDelivery delivery;
        delivery.showSecurity = showSecurityOf(notifications(container));
        delivery.sound = access->sound;
        // The vault step before every delivery has found the directory.
        if (place->directory)
            openLedgersAt(delivery, *place->directory);
        return delivery;
    };
    env.capture
        = [container] { return notifications(container)->capture(QStringLiteral("service-chat")); };
    env.dismiss = [container](QVariantList captured) {
        return notifications(container)->dismiss(std::move(captured));
    };
    auto controller = std::make_shared<ServiceChatController>(std::move(env));
    // Passes the controller's signal on to the container under the public provider, since
    // listeners watch that one and not the object provider.
    QObject::connect(controller.get(), &ServiceChatController::viewChanged, controller.get(),
        [container] { container->notifyChanged(serviceChatControllerProvider); });
    return controller;
}

// Watches nothing, so a change of access does not replace the controller. Its gate, registered
// screens and running operations carry over, and the public provider below only resets the view.
// Disposal marks the controller dead, which stops operations still suspended from publishing.
const Provider<ServiceChatController> serviceChatControllerObjectProvider {
    "serviceChatControllerObject",
    [](Ref &ref) {
        auto controller = makeController(&ref.container());
        ref.onDispose([controller] { controller->dispose(); });
        return controller;
    },
    /*keepAlive=*/true};

} // namespace

const Provider<ServiceChatAccess> serviceChatAccessProvider {
    "serviceChatAccess", [](Ref &) { return std::make_shared<ServiceChatAccess>(); }};

const Provider<ServiceChatGateway> serviceChatGatewayProvider {"serviceChatGateway",
    [](Ref &ref) -> std::shared_ptr<ServiceChatGateway> {
        const auto access = ref.watch(serviceChatAccessProvider);
        if (!access->unlocked())
            throw ServiceChatFailure();
        // An operation may still hold this gateway after the provider is rebuilt. The flag makes
        // its validity check fail from then on, even if sessionValid answers true for the new
        // session.
        auto alive = std::make_shared<bool>(true);
        ref.onDispose([alive] { *alive = false; });
        return std::make_shared<ServiceChatApi>(access->http,
            ServiceChatApi::headersFor(
                access->deviceSecret, access->pinGrantBase64, access->pinProofBase64),
            [alive, valid = access->sessionValid] { return *alive && valid(); });
    },
    // Kept: its requests stay current until the account or the session changes.
    /*keepAlive=*/true};

const Provider<ServiceChatVaultHolder> serviceChatVaultProvider {"serviceChatVault",
    [](Ref &ref) {
        auto holder = std::make_shared<ServiceChatVaultHolder>();
        ref.onDispose([holder] { holder->retire(); });
        const auto access = ref.watch(serviceChatAccessProvider);
        // Settled as failed at once, so code waiting for the vault of a locked account gets an
        // exception and does not wait for a vault that will not come.
        if (!access->unlocked()) {
            holder->settle(ServiceChatVaultHolder::State::failed(
                std::make_exception_ptr(ServiceChatFailure())));
            return holder;
        }
        // The value is not used here; watching it rebuilds the holder when the chat service
        // changes. The holder is returned unsettled, and the detached coroutine settles it later.
        ref.watch(chats::chatServiceProvider);
        core::detach(settleVault(holder, &ref.container()));
        return holder;
    },
    /*keepAlive=*/true};

const Provider<ServiceChatController> serviceChatControllerProvider {"serviceChatController",
    [](Ref &ref) {
        ref.watch(serviceChatAccessProvider);
        // Read, not watched: the object is the same one each time, and what reruns this function
        // is the change of access. The reset then drops the former session's cards before anyone
        // sees the controller again.
        const auto controller = ref.read(serviceChatControllerObjectProvider);
        controller->reset();
        return controller;
    },
    /*keepAlive=*/true};

// Gives a monitor only for an account without a valid session of its own; with no account or with
// an unlocked one the value is null, so users must test it.
const Provider<LockedSecurityNoticeMonitor> lockedSecurityNoticeMonitorProvider {
    "lockedSecurityNoticeMonitor", [](Ref &ref) -> std::shared_ptr<LockedSecurityNoticeMonitor> {
        const auto access = ref.watch(serviceChatAccessProvider);
        if (!access->accountId)
            return nullptr;
        // A missing sessionValid function counts as locked, in agreement with the current check
        // below.
        const bool unlocked = access->ownSession && access->sessionValid && access->sessionValid();
        if (unlocked)
            return nullptr; // the unlocked paths deliver
        auto active = std::make_shared<bool>(true);
        const auto notices = ref.watch(core::appNotificationsProvider);
        notices->setCurrentAccountId(QString::fromStdString(*access->accountId));
        const auto secret = access->deviceSecret;
        // An unlock ends the monitor's right to deliver.
        const std::function<bool()> current = [active, access, secret] {
            // Evaluated at every call, because the access functions report the state at that
            // moment. Disposal or a changed device secret also ends the right to deliver, and a
            // missing deviceSecretNow counts as a change.
            if (!*active || !access->deviceSecretNow || access->deviceSecretNow() != secret)
                return false;
            return !access->ownSession || !access->sessionValid || !access->sessionValid();
        };
        SecurityNoticeDelivery delivery;
        // The headers carry the device secret alone, without the PIN grant and proof that the
        // unlocked gateway sends. Requests are tied to the same current check as the delivery.
        delivery.gateway = std::make_shared<ServiceChatApi>(
            access->http, ServiceChatApi::headersFor(secret), current);
        delivery.deviceSecret = secret;
        delivery.showSecurity = showSecurityOf(notices);
        delivery.isCurrent = current;
        delivery.sound = [active, sound = access->sound]() -> std::optional<QString> {
            if (!*active || !sound)
                return std::nullopt;
            return sound();
        };
        auto place = std::make_shared<LedgerPlace>();
        const auto messenger = access->messenger;
        // Each run works on its own copy of the prepared delivery. The ledger openers are added
        // only here because the directory has to be awaited, which the provider function cannot
        // do.
        const auto withLedgers
            = [delivery, place, messenger]() -> QCoro::Task<SecurityNoticeDelivery> {
            auto ready = delivery;
            const auto directory = co_await directoryOf(place, messenger);
            openLedgersAt(ready, directory);
            co_return ready;
        };
        const auto accountId = *access->accountId;
        // The first function is a plain delivery run, the second handles a push. A push whose data
        // does not match this account and secret is dropped before any ledger is touched.
        auto monitor = std::make_shared<LockedSecurityNoticeMonitor>(
            [withLedgers]() -> QCoro::Task<void> {
                auto ready = co_await withLedgers();
                co_await ready.deliver();
            },
            [withLedgers, accountId, secret](QVariantMap data) -> QCoro::Task<void> {
                if (!SecurityPushScope::matches(data, accountId, secret))
                    co_return;
                auto ready = co_await withLedgers();
                co_await ready.deliverLegacy(std::move(data));
            });
        // Nothing emits pushes on this platform: the monitor's timer does the work.
        QObject::connect(notices.get(), &core::AppNotifications::pushMessage, monitor.get(),
            &LockedSecurityNoticeMonitor::onPush);
        // The flag goes first, so a delivery that is suspended at this moment finds itself no
        // longer current. Capturing the monitor also keeps it alive until the provider is
        // disposed.
        ref.onDispose([active, monitor] {
            *active = false;
            monitor->dispose();
        });
        return monitor;
    }};

namespace {

// Checks first and opens later: a pending logout, an inactive account or a push meant for another
// account or device ends the work before a client or ledger is made. A client created here is
// handed out through own, so the caller can close it even after an exception.
QCoro::Task<void> runBackgroundPush(BackgroundPush message, BackgroundPushHost host,
    std::shared_ptr<std::shared_ptr<core::HttpClient>> own)
{
    const auto pending = co_await host.pendingLogoutAccountId();
    if (pending)
        co_return;
    const auto account = co_await host.loadAccount();
    if (!account || !account->active
        || !SecurityPushScope::matches(message.data, account->id, account->deviceSecret))
        co_return;
    // The notifications object is a singleton, so the shared pointer gets a deleter that does
    // nothing and must not free it.
    const std::shared_ptr<core::AppNotifications> notices(
        &core::AppNotifications::instance(), [](core::AppNotifications *) {});
    notices->setCurrentAccountId(QString::fromStdString(account->id));
    auto http = host.http;
    // A client given by the host is not put into own and therefore stays open for the host to
    // manage.
    if (!http) {
        auto options = core::sharedClientOptions(QUrl(QString::fromStdString(host.apiOrigin)));
        options.connectTimeout = std::chrono::seconds(8);
        options.sendTimeout = std::chrono::seconds(8);
        options.receiveTimeout = std::chrono::seconds(8);
        *own = core::makeSharedHttpClient(std::move(options));
        http = *own;
    }
    SecurityNoticeDelivery delivery;
    delivery.gateway = std::make_shared<ServiceChatApi>(
        http, ServiceChatApi::headersFor(account->deviceSecret), [] { return true; });
    delivery.deviceSecret = account->deviceSecret;
    delivery.showSecurity = host.showSecurity ? host.showSecurity : showSecurityOf(notices);
    delivery.isCurrent = [] { return true; };
    // There is no session holder to ask in the background, so isCurrent is constantly true and
    // this check does the real work. It loads the state again and answers false if a logout is now
    // pending, the account is gone or its secret has changed since the push arrived.
    delivery.sessionCurrent
        = [host, secret = account->deviceSecret]() -> QCoro::Task<std::optional<bool>> {
        const auto pendingNow = co_await host.pendingLogoutAccountId();
        if (pendingNow)
            co_return std::optional<bool>(false);
        const auto now = co_await host.loadAccount();
        co_return std::optional<bool>(now && now->deviceSecret == secret);
    };
    std::string directory;
    // A directory named by the host spares the messenger call.
    if (host.directory) {
        directory = host.directory->toStdString();
    } else {
        const QString found = co_await core::chatStorageDirectory(host.messenger);
        directory = found.toStdString();
    }
    openLedgersAt(delivery, directory);
    co_await processServiceChatPush(
        std::move(message), account->id, account->deviceSecret, std::move(delivery));
}

} // namespace

QCoro::Task<void> serviceChatBackgroundPush(BackgroundPush message, BackgroundPushHost host)
{
    const auto type = message.data.value(QStringLiteral("type")).toString();
    // Only these three types are handled here. Others go to the host's general handler if it has
    // one and are otherwise dropped; that call lies outside the try below, so its exceptions reach
    // the caller.
    if (type != QLatin1String("device.connected") && type != QLatin1String("device.pin-locked")
        && type != QLatin1String("service.summary")) {
        if (host.general)
            co_await host.general(std::move(message));
        co_return;
    }
    // Created outside the try block, so the client is still reachable for closing when the work
    // has thrown.
    auto own = std::make_shared<std::shared_ptr<core::HttpClient>>();
    try {
        co_await runBackgroundPush(std::move(message), std::move(host), own);
    } catch (const std::exception &e) {
        // The failure ends here with a log entry; the caller sees a normal return, and the push is
        // not tried again by this function.
        qCInfo(lcServiceChatHolders) << "a background security push was dropped:" << e.what();
    } catch (...) {
        qCInfo(lcServiceChatHolders) << "a background security push was dropped";
    }
    // Empty when the host supplied the client or the push was turned away early, in which case
    // there is nothing to close.
    if (*own)
        (*own)->close();
}

} // namespace service_chat
