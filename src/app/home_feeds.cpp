#include "home_feeds.h"

#include "core/state/container.h"
#include "features/chats/application/chat_providers.h"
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

std::optional<int> countOf(const chats::IncomingRequestCount &count)
{
    const auto value = count.value();
    return value ? std::optional<int>(static_cast<int>(*value)) : std::nullopt;
}

} // namespace

void feedHome(contacts::ContactsScreenModel &model, core::state::Container &container)
{
    auto *feeds = new HomeFeeds(&model);
    QPointer<contacts::ContactsScreenModel> target(&model);

    const auto controller = container.read(service_chat::serviceChatControllerProvider);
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
}

} // namespace app
