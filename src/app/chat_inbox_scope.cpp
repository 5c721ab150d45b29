/*
 * Runs the background chat work of an open account and turns notification taps into navigation
 * signals. The constructor takes the holders from the container, mirrors the attention count to
 * the host and puts off the first start by one event-loop turn. startServices then starts the
 * publisher, the call key preparation and the inbox, subscribes to taps and resumes the router.
 * The router asks its questions and opens screens through Port, which answers from the holders and
 * the host and passes commands on as signals of the scope. The start is repeated when the
 * application becomes active with the account available, and the destructor undoes it.
 */
#include "chat_inbox_scope.h"

#include "call_keys_wiring.h"
#include "call_wiring.h"
#include "core/desktop/desktop_tray.h"
#include "core/diagnostics/global_diagnostics.h"
#include "core/notifications/app_notifications.h"
#include "core/state/container.h"
#include "features/accounts/application/account_controller.h"
#include "features/accounts/application/account_providers.h"
#include "features/chats/application/chat_inbox.h"
#include "features/chats/application/chat_providers.h"
#include "features/contact_requests/application/contact_requests_providers.h"
#include "features/contact_requests/application/request_key_publisher.h"
#include "features/contacts/application/contact_list.h"
#include "features/emergency/application/emergency_providers.h"

#include <QGuiApplication>
#include <QLoggingCategory>
#include <QTimer>
#include <climits>

Q_LOGGING_CATEGORY(lcInboxScope, "app.inbox")

namespace app {

namespace {

// A list that never settles (its holder rebuilt under it again and again) must not hold the
// router's one tap forever.
constexpr std::chrono::seconds kContactsWait {20};

// Narrows the contacts to what a route needs and keeps the list's order; an empty list gives an
// empty vector.
std::vector<chats::RouteContact> routeContacts(const std::vector<contacts::Contact> &list)
{
    std::vector<chats::RouteContact> contacts;
    contacts.reserve(list.size());
    for (const auto &contact : list)
        contacts.push_back({contact.id, contact.nickname, contact.displayName, contact.avatarId,
            contact.canMessage});
    return contacts;
}

} // namespace

// The lambdas share ownership of the notifications object, so it lives at least as long as a copy
// of the host does.
ChatInboxScopeHost desktopInboxScopeHost(core::state::Container &container)
{
    const auto notifications = container.read(core::appNotificationsProvider);
    ChatInboxScopeHost host;
    host.pendingPayload = [notifications] { return notifications->pendingPayload(); };
    host.clearPendingPayload = [notifications] { notifications->clearPendingPayload(); };
    host.taps = [notifications](std::function<void(const QString &)> handle) {
        // The notifications object is both sender and context, so the connection ends by itself
        // when that object goes. The returned function ends it earlier through its copy of the
        // connection handle.
        auto connection = QObject::connect(notifications.get(), &core::AppNotifications::tapped,
            notifications.get(), std::move(handle));
        return std::function<void()>([connection] { QObject::disconnect(connection); });
    };
    host.setAttentionCount
        = [](int count) { core::detach(core::DesktopTray::instance().setAttentionCount(count)); };
    return host;
}

// Defined here so that the header needs none of the holder types. These members keep the inbox and
// the publisher alive for as long as the scope exists.
struct ChatInboxScope::Holds
{
    std::shared_ptr<chats::ChatInbox> inbox;
    std::shared_ptr<contact_requests::RequestKeyPublisher> requestKeys;
    core::state::Subscription attention;
    core::state::Subscription account;
};

namespace {

// Calls done once in every case: a missing inbox, an empty list and a failed sync all give
// nullopt. The container is a raw pointer and has to outlive the sync.
QCoro::Task<void> latestAlertSender(
    core::state::Container *container, std::function<void(std::optional<QString>)> done)
{
    std::optional<QString> sender;
    try {
        auto waiting = core::state::settledValue(*container, emergency::emergencyInboxProvider);
        const auto inbox = co_await std::move(waiting);
        if (inbox) {
            auto syncing = inbox->sync(false);
            const auto alerts = co_await std::move(syncing);
            // Taking back() as the latest alert relies on sync returning the alerts oldest first.
            if (!alerts.empty())
                sender = QString::fromStdString(alerts.back().sender);
        }
    } catch (...) {
        qCInfo(lcInboxScope) << "the alert inbox could not be synced for a tap";
    }
    done(sender);
}

} // namespace

// Questions are answered from the scope's state at the moment of the call, nothing is cached here.
// The port holds a plain reference, so it must not outlive the scope.
class ChatInboxScope::Port : public chats::NotificationRoutePort
{
public:
    explicit Port(ChatInboxScope &scope)
        : m_scope(scope)
    { }

    bool accountUnavailable() const override { return m_scope.accountUnavailable(); }
    bool foreground() const override { return m_scope.m_holds->inbox->appVisible; }
    std::optional<QString> pendingPayload() const override
    {
        // A host that leaves this function unset counts as having no pending payload.
        return m_scope.m_host.pendingPayload ? m_scope.m_host.pendingPayload() : std::nullopt;
    }
    void clearPendingPayload() override
    {
        if (m_scope.m_host.clearPendingPayload)
            m_scope.m_host.clearPendingPayload();
    }
    std::optional<QString> activePeerId() const override
    {
        const auto &active = m_scope.m_holds->inbox->activePeerId;
        return active ? std::optional(QString::fromStdString(*active)) : std::nullopt;
    }
    // The chat of whoever sent the latest alert, after a sync that takes in what just came.
    void emergencyPeer(std::function<void(std::optional<QString>)> done) override
    {
        // The alert sync is awaited in a detached task, so done may run after this call has
        // returned.
        core::detach(latestAlertSender(&m_scope.m_container, std::move(done)));
    }
    void refreshedContacts(std::function<void(chats::RefreshedContacts)> done) override;
    void checkIncomingCall() override { app::checkIncomingCall(&m_scope.m_container); }
    void openServiceChat() override { emit m_scope.serviceChatRequested(); }
    void openDevices() override { emit m_scope.devicesRequested(); }
    void openRequests(const std::optional<QString> &requestId) override
    {
        emit m_scope.requestsRequested(requestId.value_or(QString()));
    }
    void openChat(const chats::RouteContact &contact, const QString &title) override
    {
        // These keys are the ones makeChatScreenModel reads; absent optional values travel as
        // empty strings.
        emit m_scope.chatRequested({{QStringLiteral("id"), contact.id},
            {QStringLiteral("title"), title}, {QStringLiteral("nickname"), contact.nickname},
            {QStringLiteral("displayName"), contact.displayName.value_or(QString())},
            {QStringLiteral("avatarId"), contact.avatarId.value_or(QString())}});
    }

private:
    ChatInboxScope &m_scope;
};

// Refetches the contacts and reports a list, a failure or a time-out, whichever comes first.
// attach follows the present list object, answer delivers the result, and finish also gives up the
// wait. For example, a list that settles after 2 seconds answers Listed and stops the timer; one
// still loading after 20 seconds answers TimedOut, and its later states are ignored.
void ChatInboxScope::Port::refreshedContacts(std::function<void(chats::RefreshedContacts)> done)
{
    using Outcome = chats::RefreshedContacts::Outcome;
    // Answered once: from the first settled list after the refetch, or on time-out.
    struct Wait
    {
        // Empty once answered, which is how a second answer is recognised.
        std::function<void(chats::RefreshedContacts)> done;
        core::state::Subscription watch;
        // Belongs to the list followed now and is replaced when a rebuild brings another one.
        QMetaObject::Connection settled;
        QTimer timer;
    };
    auto wait = std::make_shared<Wait>();
    wait->done = std::move(done);
    std::weak_ptr<Wait> weak = wait;
    const auto answer = [weak](chats::RefreshedContacts contacts) {
        const auto held = weak.lock();
        if (!held || !held->done)
            return;
        // Moved out and cleared before the call, so that an answer arriving from inside done finds
        // nothing left to do.
        auto done = std::move(held->done);
        held->done = nullptr;
        QObject::disconnect(held->settled);
        held->timer.stop();
        // Let go one turn later: this may run inside the holder's own notification.
        QTimer::singleShot(0, [held] { (void)held; });
        done(std::move(contacts));
    };
    // The wait keeps itself until it answers.
    const auto keep = std::make_shared<std::shared_ptr<Wait>>(wait);
    // Ends the self-hold after answering; the zero timer set in answer still keeps the Wait for
    // one more turn.
    const auto finish = [answer, keep](chats::RefreshedContacts contacts) {
        answer(std::move(contacts));
        keep->reset();
    };
    const auto attach = [weak, finish](const std::shared_ptr<contacts::ContactList> &list) {
        const auto held = weak.lock();
        if (!held || !list)
            return;
        // A rebuild brings a new list object, and late states of the old one must not answer for
        // it.
        QObject::disconnect(held->settled);
        // The raw pointer is used only by the direct call below and by a connection that ends with
        // the list.
        const auto settle = [finish, raw = list.get()] {
            const auto &state = raw->state();
            if (state.isLoading())
                return;
            if (state.hasValue())
                finish({Outcome::Listed, routeContacts(*state.value())});
            else
                finish({Outcome::Failed, {}});
        };
        held->settled = QObject::connect(
            list.get(), &contacts::ContactList::stateChanged, list.get(), settle);
        // The list may have settled before the connection was made, and then no further signal
        // would come, so its present state is examined at once.
        settle();
    };
    wait->timer.setSingleShot(true);
    QObject::connect(&wait->timer, &QTimer::timeout, [finish] { finish({Outcome::TimedOut, {}}); });
    // The clock starts before the refetch, so even a list that never settles ends in an answer.
    wait->timer.start(kContactsWait);
    try {
        auto &container = m_scope.m_container;
        container.invalidate(contacts::contactsProvider);
        // Watched while the wait lasts, so that the new list is not let go meanwhile; a rebuild
        // (another account, another client) is followed to its list.
        wait->watch = container.listen<contacts::ContactList>(contacts::contactsProvider, attach);
        // Attached by hand, so that the answer does not depend on a later notification from
        // listen. Attaching the same list twice only replaces the connection.
        attach(container.read(contacts::contactsProvider));
    } catch (...) {
        finish({Outcome::Failed, {}});
    }
}

// Port keeps just the reference here. The holders are filled before the router is made, because
// the port's answers read them.
ChatInboxScope::ChatInboxScope(
    core::state::Container &container, ChatInboxScopeHost host, QObject *parent)
    : QObject(parent)
    , m_container(container)
    , m_host(std::move(host))
    , m_port(std::make_unique<Port>(*this))
    , m_holds(std::make_unique<Holds>())
{
    m_holds->requestKeys = container.read(contact_requests::requestKeyPublisherProvider);
    m_holds->inbox = container.read(chats::chatInboxProvider);
    m_router = std::make_unique<chats::NotificationRouter>(*m_port);
    // The count goes to the tray at once and with every change.
    const auto show = [this](std::shared_ptr<std::int64_t> count) {
        // The host takes an int, so the count is clamped: -3 becomes 0 and 3000000000 becomes
        // INT_MAX. A null count leaves the tray as it is.
        if (m_host.setAttentionCount && count)
            m_host.setAttentionCount(
                static_cast<int>(std::clamp<std::int64_t>(*count, 0, INT_MAX)));
    };
    m_holds->attention = container.listen<std::int64_t>(chats::attentionCountProvider, show);
    show(container.read(chats::attentionCountProvider));
    // Kept alive for the availability checks.
    m_holds->account = container.listen<accounts::AccountController>(
        accounts::accountControllerProvider, [](std::shared_ptr<accounts::AccountController>) {});
    // Without an application object there is no lifecycle to follow; applicationStateChanged can
    // still be called directly.
    if (qGuiApp)
        connect(qGuiApp, &QGuiApplication::applicationStateChanged, this,
            &ChatInboxScope::applicationStateChanged);
    // After the current turn: the home under the scope is built first.
    QTimer::singleShot(0, this, [this] {
        // An account that is unavailable now gets its services on a later change to active.
        if (!accountUnavailable())
            startServices();
    });
}

ChatInboxScope::~ChatInboxScope()
{
    // Cut first, so that no state change restarts the services while they are being stopped.
    if (qGuiApp)
        disconnect(qGuiApp, nullptr, this, nullptr);
    m_holds->inbox->stop();
    m_holds->requestKeys->stop();
    stopCallKeyPreparation(m_container);
    // Cancelled before the zero is sent, or a late count could put a number back on the tray.
    m_holds->attention.cancel();
    if (m_host.setAttentionCount)
        m_host.setAttentionCount(0);
    if (m_tapCancel)
        m_tapCancel();
    // The router goes before the port it calls.
    m_router.reset();
}

bool ChatInboxScope::opening() const
{
    return m_router->opening();
}

// Only a known state blocks the work: busy, without an account, or logging out. A controller that
// cannot be read, is loading or has failed gives false, so false does not mean that an account is
// ready.
bool ChatInboxScope::accountUnavailable() const
{
    std::shared_ptr<accounts::AccountController> controller;
    try {
        controller = m_container.read(accounts::accountControllerProvider);
    } catch (...) {
        return false;
    }
    const auto &state = controller->state();
    const accounts::AccountState *value = state.value();
    if (!value) // still loading, or failed
        return false;
    return value->busy || !value->account || value->logoutAccountId.has_value();
}

// Runs at the first start and again when the application comes to the front, so the start calls
// must bear repetition. The tap subscription alone is guarded here, by m_tapCancel.
void ChatInboxScope::startServices()
{
    m_holds->requestKeys->start();
    startCallKeyPreparation(m_container);
    m_holds->inbox->start();
    // The tap stream is listened to from the first start on, also when that start came with a
    // resume after the account was unavailable at first.
    if (!m_tapCancel && m_host.taps)
        m_tapCancel = m_host.taps([this](const QString &payload) { m_router->tapped(payload); });
    m_started = true;
    // Comes last, so that the router goes on with the inbox started and the taps connected.
    m_router->resume();
}

void ChatInboxScope::applicationStateChanged(Qt::ApplicationState state)
{
    if (accountUnavailable())
        return;
    // Read by the port's foreground() and by the chat controllers' onScreen check, so it is set
    // before startServices resumes the router.
    m_holds->inbox->appVisible = state == Qt::ApplicationActive;
    // Paused and hidden keep the inbox and the publisher running, but call keys are prepared
    // only while the application is in front; inactive changes nothing.
    if (state == Qt::ApplicationActive)
        startServices();
    else if (state == Qt::ApplicationSuspended || state == Qt::ApplicationHidden)
        stopCallKeyPreparation(m_container);
}

} // namespace app
