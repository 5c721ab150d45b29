/*
 * Hands out one shared chat controller per peer and loads the chat previews. The registry stores
 * only weak leases; each pointer it returns owns a lease, so the controller is disposed with its
 * last holder or earlier with the registry. Controllers are attached to the chat service when
 * made, or once the service holder settles. The two providers at the end rebuild the registry and
 * the previews when the service holder changes.
 */
#include "features/chats/application/chat_controllers.h"

#include "core/diagnostics/global_diagnostics.h"
#include "core/id/uuid.h"
#include "features/chats/application/chat_alerts.h"
#include "features/chats/application/chat_service.h"
#include "features/chats/domain/chat_failure.h"
#include "features/chats/domain/message_rules.h"

#include <QLoggingCategory>
#include <stdexcept>

Q_DECLARE_LOGGING_CATEGORY(lcChats)

namespace chats {

using core::state::Provider;
using core::state::Ref;

// Keeps one controller; the last holder's release disposes it, so late results are dropped.
struct ChatControllers::Lease
{
    explicit Lease(std::shared_ptr<ChatController> held)
        : controller(std::move(held))
    { }
    Lease(const Lease &) = delete;
    Lease &operator=(const Lease &) = delete;
    // After ChatControllers::dispose() this reaches a controller that was disposed already, so its
    // dispose() has to bear a second call.
    ~Lease() { controller->dispose(); }

    std::shared_ptr<ChatController> controller;
};

ChatControllers::ChatControllers(
    ChatControllerHost host, std::shared_ptr<ChatServiceHolder> service)
    : m_host(std::move(host))
    , m_service(std::move(service))
{
    // The host is copied into every controller. A strong pointer in this closure would keep a
    // replaced service holder alive for as long as any screen still holds a controller.
    std::weak_ptr<ChatServiceHolder> weak = m_service;
    m_host.service = [weak]() -> std::shared_ptr<ChatService> {
        const auto holder = weak.lock();
        if (!holder)
            throw std::logic_error("the chat service was replaced");
        const auto &state = holder->state();
        if (state.hasError())
            std::rethrow_exception(state.error());
        if (!state.hasValue())
            throw std::logic_error("the chat service is still opening");
        return *state.value();
    };
    // The host's callbacks reach the application that made this registry; a controller that
    // outlives the registry's disposal must not call them.
    m_host.reachable = [alive = std::weak_ptr<bool>(m_alive)] {
        const auto flag = alive.lock();
        return flag && *flag;
    };
    if (m_service) {
        // Controllers taken while the service was still opening were not attached in hold(); they
        // are caught up here. The weak flag expires with the registry, so a late signal does not
        // touch a destroyed object.
        m_settled
            = QObject::connect(m_service->notifier(), &core::state::AsyncHolderSignals::settled,
                [this, alive = std::weak_ptr<bool>(m_alive)] {
                    if (!alive.expired())
                        attachAll();
                });
    }
}

ChatControllers::~ChatControllers()
{
    dispose();
}

std::shared_ptr<ChatController> ChatControllers::find(const std::string &peerId) const
{
    // An entry can outlive its lease until the next sweep in hold(), so a found key alone does not
    // mean that the controller still exists.
    const auto found = m_leases.find(peerId);
    if (found == m_leases.end())
        return nullptr;
    const auto lease = found->second.lock();
    return lease ? std::shared_ptr<ChatController>(lease, lease->controller.get()) : nullptr;
}

std::shared_ptr<ChatController> ChatControllers::hold(const std::string &peerId)
{
    if (auto held = find(peerId))
        return held;
    // A copy, because the replacement of the service callback below must affect this one
    // controller and not the whole registry.
    auto host = m_host;
    const bool usable = core::isUuidText(peerId);
    // A chat with no real peer never reaches the service: each step fails with the reason.
    if (!usable) {
        qCWarning(lcChats) << "a chat was asked for with an unusable peer id";
        host.service = []() -> std::shared_ptr<ChatService> {
            throw ChatFailure(kBadPeerText, false, false, std::nullopt, "chat_bad_peer");
        };
    }
    auto controller = std::make_shared<ChatController>(peerId, std::move(host));
    // A registry that was disposed still answers with a controller, but one that is disposed from
    // the start, so callers get no null pointer.
    if (!*m_alive)
        controller->dispose();
    else if (usable && m_service && m_service->state().hasValue())
        controller->attach(*m_service->state().value());
    auto lease = std::make_shared<Lease>(std::move(controller));
    m_leases[peerId] = lease;
    // Sweeps out the peers whose last holder is gone. The new entry survives because its lease is
    // still held by the local variable.
    std::erase_if(m_leases, [](const auto &entry) { return entry.second.expired(); });
    // Aliasing: holders see the controller, while the lease decides when it goes.
    return std::shared_ptr<ChatController>(lease, lease->controller.get());
}

void ChatControllers::attachAll()
{
    if (!m_service || !m_service->state().hasValue())
        return;
    // The local copy keeps the service alive through the loop, whatever happens to the holder's
    // state meanwhile.
    const auto service = *m_service->state().value();
    for (const auto &[peer, weak] : m_leases) {
        if (const auto lease = weak.lock())
            lease->controller->attach(service);
    }
}

// Later calls return at once. The flag goes down first, so the host's reachable() already answers
// false while the controllers are being disposed.
void ChatControllers::dispose()
{
    if (!*m_alive)
        return;
    *m_alive = false;
    QObject::disconnect(m_settled);
    for (const auto &[peer, weak] : m_leases) {
        if (const auto lease = weak.lock())
            lease->controller->dispose();
    }
}

const Provider<ChatControllerHost> chatControllerHostProvider {
    "chatControllerHost", [](Ref &) { return std::make_shared<ChatControllerHost>(); }};

const Provider<ChatControllers> chatControllerProvider {
    "chatController", [](Ref &ref) {
        const auto service = ref.watch(chatServiceProvider);
        // The host is copied before its previews callback is set, so the shared host object of the
        // provider stays unchanged.
        auto host = *ref.read(chatControllerHostProvider);
        auto *container = &ref.container();
        host.invalidatePreviews = [container] { container->invalidate(chatPreviewsProvider); };
        auto controllers = std::make_shared<ChatControllers>(std::move(host), service);
        // Holders keep leases, not the registry, so its controllers have to be disposed explicitly
        // when the provider is rebuilt.
        ref.onDispose([controllers] { controllers->dispose(); });
        return controllers;
    }};

namespace {

// Runs detached, so it takes its arguments by value and turns every failure into a settled state;
// an exception leaving it would have no awaiter.
QCoro::Task<void> loadPreviews(core::state::Container *container,
    std::shared_ptr<ChatPreviewsHolder> holder, std::vector<ChatAlert> alerts)
{
    std::exception_ptr failure;
    ChatPreviews previews;
    try {
        const auto service = co_await core::state::settledValue(*container, chatServiceProvider);
        auto stored = co_await service->previews();
        previews = withAlerts(std::move(stored), alerts);
    } catch (...) {
        failure = std::current_exception();
    }
    // A holder rebuilt meanwhile still settles: whoever awaits it ends, and sees it is no longer
    // current.
    if (failure)
        holder->settle(ChatPreviewsHolder::State::failed(failure));
    else
        holder->settle(
            ChatPreviewsHolder::State(std::make_shared<ChatPreviews>(std::move(previews))));
}

} // namespace

const Provider<ChatPreviewsHolder> chatPreviewsProvider {
    "chatPreviews", [](Ref &ref) {
        // The unread counts, the muted set and the service are watched only so that a change
        // reloads the previews; their values are not used here.
        ref.watch(unreadChatsProvider);
        ref.watch(mutedChatsProvider);
        ref.watch(chatServiceProvider);
        auto alerts = ref.watch(chatAlertsProvider)->list;
        auto holder = std::make_shared<ChatPreviewsHolder>();
        ref.onDispose([holder] { holder->retire(); });
        core::detach(loadPreviews(&ref.container(), holder, std::move(alerts)));
        return holder;
    }};

} // namespace chats
