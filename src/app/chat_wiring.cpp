/*
 * Builds the chat service of the active account and supplies the inbox, the request area and the
 * service chat with what they need from the application. The install functions override providers;
 * reading the chat service then runs assemble, which returns a holder at once while a detached
 * build opens the parts and settles it. Parts that need closing add their steps to a shared
 * Teardown, run when the provider is disposed or the account clean-up stops the chats. Awaits can
 * outlast a PIN session, so the build asks again whether it is still current.
 */
#include "chat_wiring.h"

#include "api/operations/contacts_api.h"
#include "api/serializer_registry.h"
#include "call_keys_wiring.h"
#include "call_wiring.h"
#include "core/channels/host_channel.h"
#include "core/diagnostics/global_diagnostics.h"
#include "core/encoding/base64.h"
#include "core/network/http_client.h"
#include "core/network/http_client_provider.h"
#include "core/notifications/app_notifications.h"
#include "core/session/account_cleanup_steps.h"
#include "core/session/pin_operation_barrier.h"
#include "core/state/container.h"
#include "core/storage/chat_storage_directory.h"
#include "core/storage/key_value_store_provider.h"
#include "emergency_chat_trust.h"
#include "features/accounts/application/account_providers.h"
#include "features/calls/history/call_history_api.h"
#include "features/chats/application/chat_controllers.h"
#include "features/chats/application/chat_providers.h"
#include "features/chats/application/chat_service_assembly.h"
#include "features/chats/application/typing_peers.h"
#include "features/chats/data/chat_state_sharing.h"
#include "features/chats/data/chat_vault.h"
#include "features/chats/domain/chat_failure.h"
#include "features/contact_requests/application/contact_requests_controller.h"
#include "features/contact_requests/application/contact_requests_providers.h"
#include "features/contact_requests/application/contact_requests_service.h"
#include "features/contacts/application/contact_actions.h"
#include "features/contacts/application/contact_list.h"
#include "features/devices/application/devices_providers.h"
#include "features/emergency/application/emergency_providers.h"
#include "features/history/application/history_providers.h"
#include "features/history/crypto/history_key.h"
#include "features/history/domain/history_failure.h"
#include "features/pin/application/pin_protocol_lease.h"
#include "features/pin/application/pin_providers.h"
#include "features/service_chat/application/locked_security_notice_monitor.h"
#include "features/service_chat/application/security_notice_delivery.h"
#include "features/service_chat/application/service_chat_controller.h"
#include "features/service_chat/application/service_chat_providers.h"
#include "features/service_chat/data/service_chat_api.h"
#include "features/service_chat/domain/security_push_scope.h"
#include "features/settings/application/settings_controller.h"
#include "features/settings/application/settings_providers.h"
#include "features/settings/domain/app_settings.h"

#include <QJsonDocument>
#include <QLoggingCategory>
#include <QTimer>

Q_LOGGING_CATEGORY(lcChatWiring, "app.chats")

namespace app {

using core::state::Ref;

namespace {

// Messages of the ChatFailure thrown when a build is refused: registration is not finished, no PIN
// session is open, or the account or session changed during the build.
const char kNoAccount[] = "Сначала завершите регистрацию.";
const char kNoSession[] = "Введите PIN, чтобы открыть переписку.";
const char kAccountChanged[] = "Аккаунт изменился.";

// What one build opened, closed once in the order it was opened; a second caller waits for the
// first.
class Teardown
{
public:
    using Step = std::function<QCoro::Task<void>()>;
    // A step added after the holder went runs at once: nothing opened is left open.
    void add(Step step)
    {
        // Tests for started, not finished: run has already moved the list away, so a step added
        // while others are closing would otherwise never be reached.
        if (m_started)
            core::detach(runKept(std::move(step)));
        else
            m_steps.push_back(std::move(step));
    }
    // The provider's disposal starts this without waiting, while stopChats awaits it; whichever
    // comes first does the closing, and the other call shares its end.
    QCoro::Task<void> run()
    {
        if (m_started) {
            co_await m_done.value();
            co_return;
        }
        // Set before the first await, so that a caller arriving during a step waits on m_done
        // instead of closing the parts again.
        m_started = true;
        auto steps = std::move(m_steps);
        m_steps.clear();
        for (auto &step : steps) {
            // A failing step is logged and passed over, so that the later parts still close and
            // the waiting callers are still released.
            try {
                co_await step();
            } catch (...) {
                qCWarning(lcChatWiring) << "a chat service closing step failed";
            }
        }
        // Releases the callers waiting in the branch above; only the settling matters, not the
        // value.
        m_done.settle(std::make_shared<bool>(true));
    }

private:
    // The step's closure (and what it holds) lives in this frame until the step ends.
    static QCoro::Task<void> runKept(Step step) { co_await step(); }

    // Holds the steps added before the run, in opening order.
    std::vector<Step> m_steps;
    bool m_started = false;
    core::state::AsyncHolder<bool> m_done;
};

// The teardown of the chat service built now, for the account clean-up's stop.
struct ChatAssembly
{
    // Null until the first assemble, then the teardown of the newest one, even while its build is
    // still adding steps.
    std::shared_ptr<Teardown> current;
};
// keepAlive holds the record between builds, when nobody is reading it, so that stopChats finds
// the teardown assemble stored.
const core::state::Provider<ChatAssembly> chatAssemblyProvider {
    "chatAssembly", [](Ref &) { return std::make_shared<ChatAssembly>(); }, /*keepAlive=*/true};

// Gathers what the build needs while assemble still has its Ref, because the build goes on after
// assemble has returned.
struct BuildInputs
{
    std::shared_ptr<chats::ChatServiceHolder> holder;
    std::shared_ptr<Teardown> teardown;
    // True while the provider run, its holder and the PIN session it began with are all still the
    // present ones.
    std::function<bool()> current;
    // The weaker check: true until the provider run is disposed, whatever happens to the PIN
    // session.
    std::function<bool()> alive;
    chats::ChatServiceInputs service;
    std::shared_ptr<chats::ChatHistory> history;
    std::shared_ptr<history::HistoryKeyHolder> historyKey;
    std::shared_ptr<core::HostMessenger> messenger;
    // May be empty; the service is then opened without a photo runtime.
    chats::ChatPhotoRuntimeSource photos;
    chats::ChatEmergencyFactory emergency;
    bool emergencyReady = false;
    std::shared_ptr<pin::PinSession> session;
    // A raw pointer also kept by the service's callbacks, so the container must outlive both the
    // build and the service.
    core::state::Container *container = nullptr;
};

// Awaits the history key, the storage directory, the photos and the service in turn, then attaches
// the optional parts. Exceptions are kept in failure, so that success and failure each settle the
// holder at one place after the try block.
QCoro::Task<void> build(BuildInputs in)
{
    std::exception_ptr failure;
    std::shared_ptr<chats::ChatService> service;
    try {
        // Awaited first, so a history key that cannot be had ends the build before there is
        // anything to close.
        const auto key = co_await in.historyKey->value();
        if (!in.current())
            throw chats::ChatFailure(kAccountChanged);
        const QString directory = co_await core::chatStorageDirectory(in.messenger);
        in.service.directory = directory.toStdString();
        in.service.historyKey = key;
        // The outbox starts only once the photos its messages name are known to be kept.
        if (in.photos) {
            auto opened = co_await in.photos();
            in.service.photos = std::move(opened);
            // Asked again after the wait: a lock or an account change in the meantime must not
            // open a service for the old session.
            if (!in.current())
                throw chats::ChatFailure(kAccountChanged);
        }
        const auto handle = co_await chats::openChatService(in.service);
        service = handle->service();
        // The history and the callbacks are set before the holder is settled, so nobody receives
        // the service from it without them.
        service->setHistory(in.history);
        // An incoming message ends its sender's typing mark. The check keeps a message handled
        // late from touching the marks of the next session.
        service->onIncoming(
            [container = in.container, current = in.current](const std::string &peer) {
                if (current())
                    container->read(chats::typingPeersProvider)->clear(peer);
            });
        // A destroyed history sends the account back through the history key's holder; one
        // turn later, so that the failing pull ends first.
        service->onHistoryDestroyed = [container = in.container, alive = in.alive] {
            QTimer::singleShot(0, [container, alive] {
                // Checked when the timer fires, because the provider may have been disposed during
                // that turn.
                if (alive())
                    container->invalidate(history::historyKeyProvider);
            });
        };
        // Everything below is closed in this order when the holder goes.
        in.teardown->add([vault = handle->vault()] { return vault->close(); });
        std::shared_ptr<chats::ChatEmergencyRuntime> emergency;
        // A session without a matching identity and local key, or an empty factory, leaves the
        // chats working without the emergency part.
        if (in.emergencyReady && in.emergency) {
            emergency = in.emergency({in.service.accountId, in.service.deviceSecret,
                in.service.http, in.current, service, in.session, key});
            if (emergency) {
                in.teardown->add([emergency] { return emergency->close(); });
                // Weak because the runtime was itself given the service; a strong hold in the
                // service's callback could tie the two into a cycle.
                const std::weak_ptr<chats::ChatEmergencyRuntime> runtime = emergency;
                service->setPrepareContacts([runtime]() -> QCoro::Task<void> {
                    if (const auto held = runtime.lock())
                        co_await held->refresh();
                });
            }
        }
        // Peers' declarations reach the trust store of the session the service was built with;
        // the store opens on first need and closes with the service.
        if (in.service.barrier) {
            const auto trust = std::make_shared<EmergencyChatTrust>(in.service.keychain,
                *in.service.barrier, in.session, in.service.accountId, in.current);
            // A pinned declaration may make a recipient ready: the settings screen reloads.
            const std::function<void()> changed
                = [emergency, container = in.container, current = in.current] {
                      // The settings screen is told only while this build is current, whereas the
                      // refresh goes to this build's own runtime, which the closure keeps alive.
                      if (current())
                          container->read(emergency::emergencyReadinessChangesProvider)->changed();
                      if (emergency)
                          core::detach(emergency->refresh());
                  };
            service->setEmergencyDeclarations(trust->declarations(changed));
            in.teardown->add([trust] { return trust->close(); });
        }
        // Added last, so a regular teardown disposes of the service after the vault, the emergency
        // runtime and the trust store have closed.
        in.teardown->add([service]() -> QCoro::Task<void> { co_await service->dispose(); });
        // The session can end during the opening before the provider is disposed. The service is
        // then disposed of right here instead of waiting for the teardown, and the holder hears
        // the failure.
        if (!in.current()) {
            co_await service->dispose();
            throw chats::ChatFailure(kAccountChanged);
        }
        // Started only after the closing steps are registered and the build was found current.
        if (emergency)
            core::detach(emergency->refresh());
        // Asked once more before success is reported, because the refresh may already have run up
        // to its first wait.
        if (!in.current())
            throw chats::ChatFailure(kAccountChanged);
    } catch (...) {
        failure = std::current_exception();
    }
    // Settled even when overtaken: whoever still waits on this build hears the failure.
    if (failure) {
        in.holder->settle(chats::ChatServiceHolder::State::failed(failure));
        co_return;
    }
    // Settled before the notification below, so that a watcher woken by it finds the service in
    // place.
    in.holder->settle(chats::ChatServiceHolder::State(service));
    // Records this device still holds reach the shared history without waiting for a chat.
    service->uploadPending();
    // The watchers already have this holder object, so a changed state has to be announced. After
    // disposal a newer run answers for the provider, and this one stays silent.
    if (in.alive())
        in.container->notifyChanged(chats::chatServiceProvider);
}

// The chat service's call history client: the PIN copies handed out for this build, and a lock
// that closes only the session the service was built with.
std::shared_ptr<calls::CallHistoryApi> callHistoryClient(Ref &ref, const std::string &accountId,
    std::string deviceSecret, std::shared_ptr<core::HttpClient> http,
    std::shared_ptr<pin::PinSession> session, std::function<bool()> alive,
    std::shared_ptr<pin::PinSessionController> pins)
{
    calls::CallHistoryApi::PinAccess access;
    access.pinProof = pin::pinProofFor(ref, accountId);
    access.pinGrant = pin::pinGrantFor(ref, accountId);
    // Weak, so that the client's callbacks do not keep a PIN session alive after it was locked.
    const std::weak_ptr<pin::PinSession> taken = session;
    // A session that has gone or has no lease makes the grant invalid, the same as an expired
    // lease.
    access.pinGrantValid = [taken] {
        const auto now = taken.lock();
        return now && now->lease() && now->lease()->valid();
    };
    access.lock = [alive, pins, taken] {
        // Put off by one turn, so that the request asking for the lock can unwind first. The
        // checks run when the timer fires: a session opened in between is a different object and
        // stays open.
        QTimer::singleShot(0, [alive, pins, taken] {
            const auto now = taken.lock();
            if (alive() && now && pins->session() == now)
                pins->lock();
        });
    };
    return std::make_shared<calls::CallHistoryApi>(
        std::move(http), std::move(deviceSecret), std::move(access));
}

// Returns a holder in every case: one the build settles later, or one that already carries the
// failure. Values taken with watch rebuild the service when they change, and those taken with read
// do not, so moving a dependency between the two changes when chats are reopened.
std::shared_ptr<chats::ChatServiceHolder> assemble(Ref &ref)
{
    auto holder = std::make_shared<chats::ChatServiceHolder>();
    auto alive = std::make_shared<bool>(true);
    auto teardown = std::make_shared<Teardown>();
    const auto assembly = ref.read(chatAssemblyProvider);
    // Stored before anything is opened, so that a clean-up arriving in the middle of the build
    // finds this teardown; steps added after that run at once.
    assembly->current = teardown;
    // Registered before the first possible throw. The flag drops first, so the build's checks
    // already fail when the holder is retired and the closing steps begin.
    ref.onDispose([holder, alive, teardown] {
        *alive = false;
        holder->retire();
        core::detach(teardown->run());
    });
    try {
        const auto account = ref.watch(accounts::activeAccountProvider);
        if (!account || !account->isActive())
            throw chats::ChatFailure(kNoAccount);
        const auto http = ref.watch(core::httpClientProvider);
        const auto pins = ref.watch(pin::pinSessionProvider);
        const auto session = pins->session();
        // A session of another account, or one no longer valid, counts as no session: the service
        // must be built with the PIN session of the account whose chats it opens.
        if (!session || session->accountId() != account->id || !session->valid())
            throw chats::ChatFailure(kNoSession);
        const auto keychain = ref.watch(core::secureKeyValueStoreProvider);
        const auto historyKey = ref.watch(history::historyKeyProvider);
        const auto sharing = ref.watch(chats::chatStateSharingProvider);
        const auto photos = ref.watch(chats::chatPhotoRuntimeProvider);
        const auto emergency = ref.watch(chats::chatEmergencyRuntimeProvider);
        const auto barrier = ref.read(core::session::pinOperationBarrierProvider);

        BuildInputs in;
        in.holder = holder;
        in.teardown = teardown;
        const std::weak_ptr<pin::PinSession> taken = session;
        // The holder weakly: the service it holds keeps this check, and a strong hold would keep
        // both alive for good once the holder goes.
        const std::weak_ptr<chats::ChatServiceHolder> held = holder;
        // Compares session objects, not account ids. After a lock pins->session() is null, so the
        // check fails even if a running call still holds the old session; entering the PIN again
        // makes a new session, and the old build stays overtaken.
        in.current = [alive, held, pins, taken] {
            const auto holding = held.lock();
            const auto now = taken.lock();
            return *alive && holding && holding->current() && now && pins->session() == now
                && now->valid();
        };
        in.alive = [alive] { return *alive; };
        in.service.accountId = account->id;
        in.service.deviceSecret = std::string(account->deviceSecret.text());
        in.service.keychain = keychain;
        in.service.http = http;
        in.service.chatStates = sharing;
        in.service.onCallTrustRemoved = [c = &ref.container()](std::string peerId) {
            return forgetCallKeys(c, std::move(peerId));
        };
        in.history = ref.watch(chats::chatHistoryProvider);
        in.service.barrier = barrier.get();
        in.service.current = in.current;
        // Gets alive instead of current, because its lock callback compares the session itself.
        in.service.callHistory = callHistoryClient(
            ref, account->id, in.service.deviceSecret, http, session, in.alive, pins);
        in.historyKey = historyKey;
        in.messenger = ref.read(core::hostMessengerProvider);
        in.photos = *photos;
        in.emergency = *emergency;
        in.session = session;
        // An identity of another account, a missing local key or one of, say, 31 bytes turns off
        // only the emergency part. It is decided once here and holds for the whole build.
        in.emergencyReady = session->identity() && session->identity()->accountId == account->id
            && session->localKey() && session->localKey()->size() == 32;
        in.container = &ref.container();
        // Moved into the coroutine's frame, so the detached build owns its inputs after assemble
        // has returned.
        core::detach(build(std::move(in)));
    } catch (...) {
        // Readers learn of a missing account or session from the holder's failed state, not from a
        // throw while reading the provider.
        holder->settle(chats::ChatServiceHolder::State::failed(std::current_exception()));
    }
    return holder;
}

// Runs the step installed earlier first, then stops the inbox before the service it works with is
// closed. When the task ends, the closing steps have been run.
QCoro::Task<void> stopChats(
    core::state::Container *container, std::function<QCoro::Task<void>()> before)
{
    if (before)
        co_await before();
    if (container->exists(chats::chatInboxProvider))
        container->read(chats::chatInboxProvider)->stop();
    // Taken before the invalidation, because a reader may assemble a new service at once and
    // replace current with its teardown.
    const auto teardown = container->read(chatAssemblyProvider)->current;
    container->invalidate(chats::chatServiceProvider);
    // The disposal may have started this run already; awaiting it here makes the account clean-up
    // wait for the vault to close.
    if (teardown)
        co_await teardown->run();
}

std::shared_ptr<core::AppNotifications> notifications(core::state::Container *container)
{
    return container->read(core::appNotificationsProvider);
}

// Falls back to the classic sound when the settings cannot be read.
QString soundOf(core::state::Container *container)
{
    const auto now = currentSettings(container);
    return QString::fromLatin1(
        settings::toString(now ? now->notificationSound : settings::NotificationSound::Classic));
}

// An empty result and nullopt differ: an ok answer without requests gives an empty list, while a
// missing record or one that is not ok gives nullopt, meaning the requests are unknown.
QCoro::Task<std::optional<std::vector<std::string>>> incomingRequestIds(
    std::shared_ptr<core::HttpClient> http, std::string deviceSecret)
{
    const api::ContactsApi contacts(http, api::standardSerializers());
    api::CallOptions options;
    options.headers.set("Authorization", QByteArray::fromStdString("Bearer " + deviceSecret));
    const auto answer = co_await contacts.getContactRequestMetadata(options);
    std::optional<std::vector<std::string>> ids;
    if (answer.record && answer.record->ok)
        ids = answer.record->incomingIds;
    co_return ids;
}

// Best effort: an exception while reading the controller or starting the refresh is dropped, so
// that the event that caused it is still handled to its end.
void refreshServiceChat(core::state::Container *container)
{
    try {
        core::detach(container->read(service_chat::serviceChatControllerProvider)->refresh());
    } catch (...) { }
}

// A security event of the older per-event form, delivered once per device through the ledger.
QCoro::Task<void> legacySecurity(core::state::Container *container, QVariantMap data)
{
    const auto account = container->read(accounts::activeAccountProvider);
    if (!account || !account->isActive())
        co_return;
    const std::string secret(account->deviceSecret.text());
    const auto pins = container->read(pin::pinSessionProvider);
    const std::weak_ptr<pin::PinSession> taken = pins->session();
    // Compares the device secret, not the account id, so the same account registered anew on this
    // device also counts as changed. The PIN session must be the one present at the start and
    // still valid.
    const auto current = [container, pins, taken, secret] {
        const auto now = container->read(accounts::activeAccountProvider);
        const auto session = taken.lock();
        return now && std::string(now->deviceSecret.text()) == secret && session
            && pins->session() == session && session->valid();
    };
    // Lives in this frame together with its closures until deliverLegacy ends, so they outlast the
    // awaits in between.
    service_chat::SecurityNoticeDelivery delivery;
    delivery.gateway
        = std::make_shared<service_chat::ServiceChatApi>(container->read(core::httpClientProvider),
            service_chat::ServiceChatApi::headersFor(secret), current);
    delivery.deviceSecret = secret;
    const auto notices = notifications(container);
    delivery.showSecurity = [notices](QString type, QString sound) {
        return notices->showSecurity(std::move(type), std::move(sound));
    };
    delivery.isCurrent = current;
    delivery.sound = [container] { return std::optional<QString>(soundOf(container)); };
    try {
        // A failure to find the directory, open a ledger or deliver the notice ends in the log
        // line below and does not reach the event handler, which has moved on.
        const QString directory
            = co_await core::chatStorageDirectory(container->read(core::hostMessengerProvider));
        delivery.openLedger = service_chat::ledgerOpener(directory.toStdString());
        delivery.openLegacyLedger = service_chat::legacyLedgerOpener(directory.toStdString());
        co_await delivery.deliverLegacy(std::move(data));
    } catch (...) {
        qCInfo(lcChatWiring) << "a legacy security notice was not delivered";
    }
}

// Goes through JSON text to give socket events the same shape as push data, so legacySecurity
// handles both. An event that is not an object gives an empty map.
QVariantMap toVariantMap(const core::Event &event)
{
    return QJsonDocument::fromJson(QByteArray::fromStdString(event.dump())).toVariant().toMap();
}

// Returns nullopt when there is no alert inbox, while an inbox without alerts gives a value with
// an empty list. A failed sync is thrown to the caller.
QCoro::Task<std::optional<chats::InboxAlerts>> syncAlerts(
    core::state::Container *container, bool urgent)
{
    auto waiting = core::state::settledValue(*container, emergency::emergencyInboxProvider);
    const auto inbox = co_await std::move(waiting);
    if (!inbox)
        co_return std::nullopt;
    auto syncing = inbox->sync(urgent);
    const auto list = co_await std::move(syncing);
    chats::InboxAlerts out;
    for (const auto &alert : list)
        out.alerts.push_back({alert.id, alert.sender, alert.receivedAt});
    // Read after the sync, so that both values describe the pass that has just ended.
    out.servedFromCache = inbox->servedFromCache();
    out.cursor = inbox->inboxCursor();
    co_return out;
}

// The hooks look up their providers when called, so one set keeps serving after an account change.
// They hold the container as a raw pointer, and it must outlive the inbox using them.
chats::InboxHooks inboxHooks(core::state::Container *container)
{
    chats::InboxHooks hooks;
    hooks.account = [container]() -> std::optional<chats::InboxAccount> {
        const auto account = container->read(accounts::activeAccountProvider);
        if (!account)
            return std::nullopt;
        const auto http = container->read(core::httpClientProvider);
        // The socket goes to the same server as the requests and trusts the same authorities:
        // the development server's CA in development builds, the system's otherwise.
        return chats::InboxAccount {account->id, std::string(account->deviceSecret.text()),
            http->options().baseUrl.toString(QUrl::StripTrailingSlash), http->options().tls};
    };
    hooks.setNotificationAccount = [container](const std::string &accountId) {
        notifications(container)->setCurrentAccountId(QString::fromStdString(accountId));
    };
    hooks.requestPermission
        = [container] { return notifications(container)->requestLocalPermission(); };
    hooks.pushes = [container](std::function<void(const QVariantMap &)> handle) {
        const auto source = notifications(container);
        // The source is also the connection's context, so the handler cannot run after the
        // notifications object has gone; the returned function disconnects earlier.
        auto connection = QObject::connect(
            source.get(), &core::AppNotifications::pushMessage, source.get(), std::move(handle));
        return std::function<void()>([connection] { QObject::disconnect(connection); });
    };
    hooks.notify = [container](std::string peer, std::int64_t missedCallId) {
        // A missed-call notice names its call's history entry.
        const bool call = missedCallId > 0;
        return notifications(container)->show(QString::fromStdString(peer), false,
            soundOf(container), call,
            call ? std::optional<QString>(QString::number(missedCallId)) : std::nullopt);
    };
    // Unreadable settings count as on here and in the receipt, request and emergency switches
    // below, so a failed read does not silence a notice.
    hooks.messageNotifications = [container] {
        const auto now = currentSettings(container);
        return !now || now->messageNotifications;
    };
    hooks.sendReadReceipts = [container] {
        const auto now = currentSettings(container);
        return !now || now->sendReadReceipts;
    };
    hooks.requestNotifications = [container] {
        const auto now = currentSettings(container);
        return !now || now->requestNotifications;
    };
    hooks.emergencyAlerts = [container](bool urgent) { return syncAlerts(container, urgent); };
    hooks.emergencyNotifications = [container] {
        const auto now = currentSettings(container);
        return !now || now->emergencyNotifications;
    };
    hooks.notifyEmergency = [container] { return notifications(container)->showEmergency(); };
    hooks.notifyRequest = [container] {
        // Request notices share one fixed group instead of a peer's id, so they name nobody and
        // can be cleared together.
        return notifications(container)->show(QStringLiteral("requests"), true, soundOf(container));
    };
    hooks.capture = [container](QString group) { return notifications(container)->capture(group); };
    hooks.dismiss = [container](QVariantList captured) {
        return notifications(container)->dismiss(std::move(captured));
    };
    hooks.clear = [container](QString group, QVariantList captured) {
        return notifications(container)->clear(std::move(group), std::move(captured));
    };
    hooks.incomingRequests = [container] {
        const auto account = container->read(accounts::activeAccountProvider);
        const auto http = container->read(core::httpClientProvider);
        return incomingRequestIds(
            http, account ? std::string(account->deviceSecret.text()) : std::string());
    };
    hooks.serviceChat = [container] { refreshServiceChat(container); };
    hooks.callEvent = [container](const core::Event &event) { handleCallEvent(container, event); };
    hooks.callPush = [container](const QVariantMap &data) { handleCallPush(container, data); };
    // The contact list and the chat previews reload with the new counts.
    hooks.contactsUpdated = [container] { checkCallKeys(container); };
    hooks.resetLists = [container] {
        // A contact list that was never built has nothing stale to drop, so it is left unbuilt.
        if (container->exists(contacts::contactsProvider))
            container->invalidate(contacts::contactsProvider);
        container->invalidate(chats::chatPreviewsProvider);
    };
    hooks.typing = [container](const std::string &peer) {
        container->read(chats::typingPeersProvider)->mark(peer);
    };
    // The open chat's statuses follow the peer's receipts.
    hooks.receipts = [container](const std::string &peer) {
        // Without the controllers, or without one for this peer, no chat is showing marks that
        // could change, and none is created for it.
        if (!container->exists(chats::chatControllerProvider))
            return;
        if (const auto controller = container->read(chats::chatControllerProvider)->find(peer))
            core::detach(controller->refreshReceipts());
    };
    // One event has three effects: a notice through the ledger, a refresh of the service chat and
    // a fresh device list. The first two run detached, so the hook does not wait for the network.
    hooks.security = [container](const core::Event &event) {
        core::detach(legacySecurity(container, toVariantMap(event)));
        refreshServiceChat(container);
        // A device was connected, locked out or changed: the device list is stale.
        if (container->exists(devices::devicesProvider))
            container->invalidate(devices::devicesProvider);
    };
    hooks.securityPush = [container](const QVariantMap &data) {
        const auto account = container->read(accounts::activeAccountProvider);
        // The push has to match the account and device secret of this moment. Otherwise false is
        // returned before anything is shown or refreshed.
        if (!account
            || !service_chat::SecurityPushScope::matches(
                data, account->id, std::string(account->deviceSecret.text())))
            return false;
        core::detach(legacySecurity(container, data));
        refreshServiceChat(container);
        if (container->exists(devices::devicesProvider))
            container->invalidate(devices::devicesProvider);
        return true;
    };
    // The result comes from the controller's state after the refresh: an error recorded there
    // gives false.
    hooks.reloadRequests = [container]() -> QCoro::Task<bool> {
        const auto controller
            = container->read(contact_requests::contactRequestsControllerProvider);
        co_await controller->refresh();
        co_return !controller->state().error.has_value();
    };
    hooks.reconcileRequests = [container]() -> QCoro::Task<void> {
        // Awaits the holder, so that a service still being built is waited for and not skipped.
        const auto holder = container->read(contact_requests::contactRequestsServiceProvider);
        const auto service = co_await holder->value();
        co_await service->reconcileAttempts();
    };
    hooks.passFailed = [container](std::exception_ptr failure) {
        noteHistoryFailure(container, std::move(failure));
    };
    return hooks;
}

} // namespace

// Waits for the present chat service to settle. The publishing closure holds that service, which
// therefore lives as long as the engine made from it.
static QCoro::Task<contact_requests::RequestsChatEngine> requestsChatEngine(
    core::state::Container *container)
{
    const auto service = co_await core::state::settledValue(*container, chats::chatServiceProvider);
    contact_requests::RequestsChatEngine engine;
    engine.accountId = service->accountId();
    engine.vault = service->vault();
    engine.publishAcceptedKeys = [service] { return service->publishAcceptedKeys(); };
    co_return engine;
}

void installChatInbox(core::state::Container &container)
{
    // The request area reaches the chat engine of the moment, and is rebuilt with it.
    container.overrideWith(contact_requests::requestsChatEngineProvider, [](Ref &ref) {
        ref.watch(chats::chatServiceProvider);
        auto *c = &ref.container();
        return std::make_shared<contact_requests::RequestsChatEngineSource>(
            [c] { return requestsChatEngine(c); });
    });
    container.overrideWith(chats::chatInboxHooksProvider,
        [](Ref &ref) { return std::make_shared<chats::InboxHooks>(inboxHooks(&ref.container())); });
    container.overrideWith(chats::chatSessionLockProvider, [](Ref &ref) {
        auto *c = &ref.container();
        auto lock = std::make_shared<chats::ChatSessionLock>();
        // Asks only whether a session is present, at the time of the call.
        lock->locked = [c] { return !c->read(pin::pinSessionProvider)->session(); };
        // Hands the subscription to the caller, so the watch lasts as long as the caller keeps it.
        lock->onChange = [c](std::function<void()> changed) {
            return c->listen<pin::PinSessionController>(pin::pinSessionProvider,
                [changed](std::shared_ptr<pin::PinSessionController>) { changed(); });
        };
        return lock;
    });
    const auto steps = container.read(core::session::accountCleanupStepsProvider);
    // The capture copies the earlier step before the assignment replaces it, so steps installed by
    // others still run, ahead of these invalidations. Leaving out before would silently drop them.
    steps->rebuildAccountHolders = [c = &container, before = steps->rebuildAccountHolders] {
        if (before)
            before();
        c->invalidate(chats::chatInboxProvider);
        c->invalidate(chats::unreadChatsProvider);
        c->invalidate(chats::incomingRequestCountProvider);
    };
}

// Replaces two providers: the access the service chat works with, and its unread count. The access
// is filled in stages and returned as far as it got. Without an active account it has only the
// transport, the sound and the secret lookup; without a PIN session it also has the account's id
// and secret; a valid session of the same account adds the PIN copies.
void installServiceChat(core::state::Container &container)
{
    container.overrideWith(service_chat::serviceChatAccessProvider, [](Ref &ref) {
        auto access = std::make_shared<service_chat::ServiceChatAccess>();
        auto *c = &ref.container();
        const auto account = ref.watch(accounts::activeAccountProvider);
        const auto pins = ref.watch(pin::pinSessionProvider);
        access->http = ref.watch(core::httpClientProvider);
        access->messenger = ref.read(core::hostMessengerProvider);
        access->sound = [c] { return std::optional<QString>(soundOf(c)); };
        // Looked up anew on each call, so a holder can compare it with the deviceSecret of its
        // build and notice a change of account. No account gives an empty string.
        access->deviceSecretNow = [c] {
            const auto now = c->read(accounts::activeAccountProvider);
            return now ? std::string(now->deviceSecret.text()) : std::string();
        };
        if (!account || !account->isActive())
            return access;
        access->accountId = account->id;
        access->deviceSecret = std::string(account->deviceSecret.text());
        const auto session = pins->session();
        if (!session)
            return access;
        // Every build with a session is a session of its own for the holders' checks.
        static std::uint64_t builds = 0;
        // The first build with a session gets 1 and the next one 2, even when both see the same
        // PIN session.
        access->sessionId = ++builds;
        // A session of another account still gets an id and a validity check, but no PIN copies
        // below.
        access->ownSession = session->accountId() == account->id;
        const std::weak_ptr<pin::PinSession> taken = session;
        access->sessionValid = [pins, taken] {
            const auto now = taken.lock();
            return now && pins->session() == now && now->valid();
        };
        if (access->ownSession && session->valid()) {
            // A missing secret stays nullopt and does not become an empty string.
            const auto encoded = [](const std::shared_ptr<core::SecretBytes> &secret) {
                return secret ? std::optional<std::string>(core::base64::encode(secret->view()))
                              : std::nullopt;
            };
            access->pinGrantBase64 = encoded(pin::pinGrantFor(ref, account->id));
            access->pinProofBase64 = encoded(pin::pinProofFor(ref, account->id));
        }
        return access;
    });
    container.overrideWith(chats::serviceChatUnreadProvider, [](Ref &ref) {
        const auto controller = ref.watch(service_chat::serviceChatControllerProvider);
        const auto &summary = controller->view().summary;
        // Until a summary has come the chat counts as 0 unread; the watch above computes the count
        // again when the controller changes.
        return std::make_shared<std::int64_t>(summary ? summary->unreadCount : 0);
    });
}

// The callback is empty because holding the subscription is the point: it keeps the monitor in
// use. Being static, it lasts until the process ends or a later call replaces it.
void watchLockedSecurityNotices(core::state::Container &container)
{
    static std::optional<core::state::Subscription> watch;
    watch = container.listen<service_chat::LockedSecurityNoticeMonitor>(
        service_chat::lockedSecurityNoticeMonitorProvider,
        [](std::shared_ptr<service_chat::LockedSecurityNoticeMonitor>) {});
}

// Waits for a service that is still being built, so a contact removed during the opening is paused
// as well. A build that failed makes this step throw to its caller.
static QCoro::Task<void> pauseRemovedContact(
    core::state::Container *container, std::string contactId)
{
    const auto service = co_await core::state::settledValue(*container, chats::chatServiceProvider);
    co_await service->pausePeer(std::move(contactId));
}

// Turns a failed read into nullopt and leaves the default to the caller; the callers here take the
// switches as on and the sound as classic.
std::optional<settings::AppSettings> currentSettings(core::state::Container *container)
{
    try {
        return container->read(settings::settingsControllerProvider)->settings();
    } catch (...) {
        return std::nullopt;
    }
}

// The failure must not be null, since rethrowing a null exception_ptr is undefined. It is rethrown
// only to learn its type, and nothing leaves this function from the failure itself.
void noteHistoryFailure(core::state::Container *container, std::exception_ptr failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const history::HistoryFailure &e) {
        // assemble watches the history key, so invalidating it also has the chat service built
        // again.
        if (e.destroyed())
            container->invalidate(history::historyKeyProvider);
    } catch (...) { }
}

// Registers assemble without running it; the service is built when the provider is read. The
// clean-up steps below are set on the shared steps object, so this has to be called before an
// account clean-up starts.
void installChatService(core::state::Container &container)
{
    container.overrideWith(chats::chatServiceProvider, assemble);
    // A removed contact's chat stops sending and forgets its consent.
    container.read(contacts::contactRemovalStepsProvider)->pausePeer
        = [c = &container](std::string contactId) { return pauseRemovedContact(c, contactId); };
    const auto steps = container.read(core::session::accountCleanupStepsProvider);
    // The earlier step is captured before it is replaced, and stopChats awaits it first.
    steps->stopChats = [container = &container, before = steps->stopChats] {
        return stopChats(container, before);
    };
    // Needs only a path and an account id, not an open service, so it can work after stopChats has
    // closed the vault.
    steps->deleteChatVault = [container = &container](QString path, std::string accountId) {
        return chats::ChatVault::deleteStoredData(path.toStdString(), std::move(accountId),
            container->read(core::secureKeyValueStoreProvider));
    };
    // A tap of the account that is going must not be acted on by the next one.
    steps->dropNotificationPayload = [container = &container] {
        // Notifications that were never built hold no payload, and dropping one must not build
        // them.
        if (container->exists(core::appNotificationsProvider))
            container->read(core::appNotificationsProvider)->clearPendingPayload();
    };
}

} // namespace app
