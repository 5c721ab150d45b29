/*
 * Pushes the service chat's summary, unread and request counts, typing peers, chat previews and
 * the call state into the contacts model, and gives the model a callback that writes chat
 * preferences back. A feed has two halves: a subscription or signal connection for later changes,
 * and one push of the current value, so that the screen need not wait for a change. Small
 * converters turn the sources' strings and counts into the Qt types the model takes. Previews are
 * awaited in a coroutine, so their target and holder are checked again before anything is shown.
 */
#include "home_feeds.h"

#include "core/diagnostics/global_diagnostics.h"
#include "core/state/async_holder.h"
#include "core/state/container.h"
#include "features/calls/controller/call_controller.h"
#include "features/calls/controller/call_providers.h"
#include "features/calls/group/sfu_group_call_controller.h"
#include "features/chats/application/chat_controllers.h"
#include "features/chats/application/chat_providers.h"
#include "features/chats/application/chat_service.h"
#include "features/chats/application/typing_peers.h"
#include "features/chats/presentation/message_bubble.h"
#include "features/contacts/presentation/contacts_screen_model.h"
#include "features/service_chat/application/service_chat_controller.h"
#include "features/service_chat/application/service_chat_providers.h"

#include <QObject>
#include <QPointer>

namespace app {

namespace {

// Holds the subscriptions for as long as the model (its parent) lives.
class HomeFeeds : public QObject
{
public:
    using QObject::QObject;
    std::vector<core::state::Subscription> subscriptions;
};

// No summary gives nullopt, which is not the same as a line whose visible flag is false. A summary
// without a latest message leaves the three latest fields at their defaults.
std::optional<contacts::ServiceLineSummary> serviceLine(
    const service_chat::ServiceChatController &controller)
{
    const auto &summary = controller.view().summary;
    if (!summary)
        return std::nullopt;
    contacts::ServiceLineSummary line;
    line.visible = summary->visible;
    line.unreadCount = static_cast<int>(summary->unreadCount);
    if (summary->latest) {
        line.latestType = QString::fromStdString(summary->latest->type);
        line.latestVersion = static_cast<int>(summary->latest->version);
        line.latestTime = summary->latest->time;
    }
    return line;
}

std::map<QString, int> unreadOf(const chats::UnreadChats &unread)
{
    std::map<QString, int> counts;
    for (const auto &[peer, count] : unread.value())
        counts.emplace(QString::fromStdString(peer), static_cast<int>(count));
    return counts;
}

std::set<QString> typingOf(const chats::TypingPeers &typing)
{
    std::set<QString> peers;
    for (const auto &peer : *typing.peers())
        peers.insert(QString::fromStdString(peer));
    return peers;
}

contacts::LinePreview lineOf(const chats::ChatPreview &preview)
{
    contacts::LinePreview line;
    if (preview.text) {
        // A photo without a caption carries the placeholder for programs that cannot show
        // photos; this one marks the photo instead.
        const bool bare = preview.photo && *preview.text == chats::kPhotoPlaceholder;
        // A photo captioned "Hi" keeps "Hi"; a photo whose text equals the placeholder gets an
        // empty text. The same words sent without a photo stay as typed.
        line.text = bare ? QString() : QString::fromStdString(*preview.text);
    }
    line.photo = preview.photo;
    line.time = preview.time;
    line.own = preview.own;
    if (preview.status) {
        line.status = chats::statusName(*preview.status);
        line.statusLabel = chats::statusLabel(*preview.status);
    }
    // A draft that is present but empty counts as no draft, so the line's draft keeps its default.
    if (preview.draft && !preview.draft->empty())
        line.draft = QString::fromStdString(*preview.draft);
    line.pinned = preview.pinned;
    line.muted = preview.muted;
    return line;
}

// The chat list's lines from the previews holder; nothing while the chat engine is not open.
QCoro::Task<void> loadPreviews(QPointer<contacts::ContactsScreenModel> target,
    std::shared_ptr<chats::ChatPreviewsHolder> holder)
{
    std::shared_ptr<chats::ChatPreviews> previews;
    try {
        // The coroutine's own copy of the shared pointer keeps the holder alive through the wait,
        // even if the container has replaced it by then.
        previews = co_await holder->value();
    } catch (...) {
        co_return; // no engine (locked, no account): the lines show without previews
    }
    // A holder rebuilt meanwhile leaves the lines to its successor.
    if (!target || !holder->current() || !previews)
        co_return;
    std::map<QString, contacts::LinePreview> lines;
    for (const auto &[peer, preview] : *previews)
        lines.emplace(QString::fromStdString(peer), lineOf(preview));
    target->setPreviews(std::move(lines));
}

// Pin and mute through the chat engine, then the muted set and the lines again.
QCoro::Task<void> setPrefs(core::state::Container *container, QString peer,
    std::optional<bool> muted, std::optional<bool> pinned)
{
    const auto service = co_await core::state::settledValue(*container, chats::chatServiceProvider);
    // The order matters: the muted set below is read back from the vault, so it has to follow the
    // write. The container is held by plain address across these waits and must outlive the task.
    co_await service->setChatPrefs(peer.toStdString(), muted, pinned);
    auto peers = co_await chats::mutedPeers(service->vault());
    container->read(chats::mutedChatsProvider)->replace(std::move(peers));
}

// An absent count stays nullopt instead of becoming 0, so the model can tell "not known" from
// "none".
std::optional<int> countOf(const chats::IncomingRequestCount &count)
{
    const auto value = count.value();
    return value ? std::optional<int>(static_cast<int>(*value)) : std::nullopt;
}

} // namespace

// Call once for a model: a second call would add another set of feeds and push every change twice.
// The container must outlive the model, because the preference callback and the call check keep
// its address.
void feedHome(contacts::ContactsScreenModel &model, core::state::Container &container)
{
    auto *feeds = new HomeFeeds(&model);
    // The feeds object is a child, so it is deleted inside the model's QObject destructor, when
    // the model's own part is already gone. The QPointer is null by then, and also for a preview
    // load that finishes after the model.
    QPointer<contacts::ContactsScreenModel> target(&model);

    const auto controller = container.read(service_chat::serviceChatControllerProvider);
    // The lambda is stored in the controller's own connection, so it holds the controller weakly;
    // a shared pointer there would keep the controller alive through itself. With feeds as the
    // context object, the connection ends with the model.
    QObject::connect(controller.get(), &service_chat::ServiceChatController::viewChanged, feeds,
        [target, weak = std::weak_ptr(controller)] {
            const auto current = weak.lock();
            if (target && current)
                target->setService(serviceLine(*current));
        });
    model.setService(serviceLine(*controller));

    feeds->subscriptions.push_back(container.listen<chats::UnreadChats>(
        chats::unreadChatsProvider, [target](std::shared_ptr<chats::UnreadChats> unread) {
            if (target)
                target->setUnread(unreadOf(*unread));
        }));
    model.setUnread(unreadOf(*container.read(chats::unreadChatsProvider)));

    feeds->subscriptions.push_back(
        container.listen<chats::IncomingRequestCount>(chats::incomingRequestCountProvider,
            [target](std::shared_ptr<chats::IncomingRequestCount> count) {
                if (target)
                    target->setIncomingCount(countOf(*count));
            }));
    model.setIncomingCount(countOf(*container.read(chats::incomingRequestCountProvider)));

    const auto typing = container.read(chats::typingPeersProvider);
    QObject::connect(
        typing.get(), &chats::TypingPeers::changed, feeds, [target, weak = std::weak_ptr(typing)] {
            const auto current = weak.lock();
            if (target && current)
                target->setTyping(typingOf(*current));
        });
    model.setTyping(typingOf(*typing));

    // The previews holder reloads after every inbox check, preference change and invalidation
    // (a chat screen's change): the lines follow each new holder.
    feeds->subscriptions.push_back(container.listen<chats::ChatPreviewsHolder>(
        chats::chatPreviewsProvider, [target](std::shared_ptr<chats::ChatPreviewsHolder> holder) {
            // Loads can overlap when holders follow each other quickly. If the first holder's load
            // finishes after the second holder has taken over, loadPreviews() sees that the first
            // is no longer current and drops its lines.
            core::detach(loadPreviews(target, std::move(holder)));
        }));
    core::detach(loadPreviews(target, container.read(chats::chatPreviewsProvider)));

    // A call in progress, one-to-one or group, keeps the group call button off.
    const auto callExists = [c = &container] {
        // Both controllers are asked each time, whichever one reported the change. When a
        // one-to-one call ends while a group session exists, the answer has to stay true, which
        // the reporting controller alone could not tell.
        return c->read(calls::callControllerProvider)->session().has_value()
            || c->read(calls::sfuGroupCallControllerProvider)->hasSession();
    };
    feeds->subscriptions.push_back(
        container.listen<calls::CallController>(calls::callControllerProvider,
            [target, callExists](std::shared_ptr<calls::CallController>) {
                if (target)
                    target->setCallExists(callExists());
            }));
    feeds->subscriptions.push_back(
        container.listen<calls::SfuGroupCallController>(calls::sfuGroupCallControllerProvider,
            [target, callExists](std::shared_ptr<calls::SfuGroupCallController>) {
                if (target)
                    target->setCallExists(callExists());
            }));
    model.setCallExists(callExists());

    auto *containerPtr = &container;
    model.setChatPrefs([containerPtr](QString peer, std::optional<bool> muted,
                           std::optional<bool> pinned) -> QCoro::Task<void> {
        // This lambda is no coroutine itself: it hands everything to setPrefs() by value, so the
        // suspended task keeps its own copies and does not depend on the lambda's captures.
        return setPrefs(containerPtr, std::move(peer), muted, pinned);
    });
}

} // namespace app
