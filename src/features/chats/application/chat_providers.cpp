#include "features/chats/application/chat_providers.h"

#include "features/chats/application/chat_service.h"
#include "features/chats/domain/chat_failure.h"

#include <QTimer>

namespace chats {

using core::state::Provider;
using core::state::Ref;

const Provider<ChatServiceHolder> chatServiceProvider {"chatService",
    [](Ref &) {
        return std::make_shared<ChatServiceHolder>(ChatServiceHolder::State::failed(
            std::make_exception_ptr(ChatFailure("Сначала завершите регистрацию."))));
    },
    /*keepAlive=*/true};

const Provider<ChatPhotoRuntimeSource> chatPhotoRuntimeProvider {
    "chatPhotoRuntime", [](Ref &) { return std::make_shared<ChatPhotoRuntimeSource>(); }};

const Provider<ChatEmergencyFactory> chatEmergencyRuntimeProvider {
    "chatEmergencyRuntime", [](Ref &) { return std::make_shared<ChatEmergencyFactory>(); }};

const Provider<UnreadChats> unreadChatsProvider {
    "unreadChats", [](Ref &) { return std::make_shared<UnreadChats>(); }, /*keepAlive=*/true};

const std::set<std::string> &MutedChats::replace(std::set<std::string> peers)
{
    m_value = std::move(peers);
    if (m_container)
        m_container->notifyChanged(mutedChatsProvider);
    return m_value;
}

const Provider<MutedChats> mutedChatsProvider {"mutedChats",
    [](Ref &ref) { return std::make_shared<MutedChats>(&ref.container()); },
    /*keepAlive=*/true};

const Provider<IncomingRequestCount> incomingRequestCountProvider {"incomingRequestCount",
    [](Ref &) { return std::make_shared<IncomingRequestCount>(); }, /*keepAlive=*/true};

const Provider<std::int64_t> serviceChatUnreadProvider {
    "serviceChatUnread", [](Ref &) { return std::make_shared<std::int64_t>(0); }};

const Provider<std::int64_t> attentionCountProvider {
    "attentionCount", [](Ref &ref) {
        const auto unread = ref.watch(unreadChatsProvider);
        const auto muted = ref.watch(mutedChatsProvider);
        const auto requests = ref.watch(incomingRequestCountProvider);
        const auto service = ref.watch(serviceChatUnreadProvider);
        std::int64_t total = requests->value().value_or(0) + *service;
        for (const auto &[peer, count] : unread->value()) {
            if (muted->value().count(peer) == 0)
                total += count;
        }
        return std::make_shared<std::int64_t>(total);
    }};

const Provider<ChatSessionLock> chatSessionLockProvider {
    "chatSessionLock", [](Ref &) { return std::make_shared<ChatSessionLock>(); }};

const Provider<InboxHooks> chatInboxHooksProvider {
    "chatInboxHooks", [](Ref &) { return std::make_shared<InboxHooks>(); }};

namespace {

QCoro::Task<std::shared_ptr<ChatService>> currentService(core::state::Container *container)
{
    auto service = co_await core::state::settledValue(*container, chatServiceProvider);
    co_return service;
}

} // namespace

const Provider<ChatInbox> chatInboxProvider {"chatInbox",
    [](Ref &ref) {
        auto *container = &ref.container();
        InboxHooks hooks = *ref.read(chatInboxHooksProvider);
        if (!hooks.service)
            hooks.service = [container] { return currentService(container); };
        hooks.publishUnread = [container](const std::map<std::string, std::int64_t> &counts) {
            container->read(unreadChatsProvider)->set(counts);
            container->notifyChanged(unreadChatsProvider);
        };
        hooks.publishMuted = [container](const std::set<std::string> &muted) {
            container->read(mutedChatsProvider)->replace(muted);
        };
        hooks.publishRequestCount = [container](std::int64_t count) {
            container->read(incomingRequestCountProvider)->set(count);
            container->notifyChanged(incomingRequestCountProvider);
        };
        auto inbox = std::make_shared<ChatInbox>(std::move(hooks));
        auto alive = std::make_shared<bool>(true);
        const auto lock = ref.read(chatSessionLockProvider);
        auto watch = std::make_shared<core::state::Subscription>();
        if (lock->onChange && lock->locked) {
            // Not in the middle of the change: the stop comes right after, if still locked.
            *watch = lock->onChange([alive, lock, weak = std::weak_ptr<ChatInbox>(inbox)] {
                if (!lock->locked())
                    return;
                QTimer::singleShot(0, [alive, lock, weak] {
                    const auto held = weak.lock();
                    if (*alive && held && lock->locked())
                        held->stop();
                });
            });
        }
        ref.onDispose([alive, watch, inbox] {
            *alive = false;
            watch->cancel();
            inbox->dispose();
        });
        return inbox;
    },
    /*keepAlive=*/true};

} // namespace chats
