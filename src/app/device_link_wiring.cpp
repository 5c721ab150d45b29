#include "device_link_wiring.h"

#include "core/state/async_holder.h"
#include "core/state/container.h"
#include "features/chats/application/chat_providers.h"
#include "features/chats/application/chat_service.h"
#include "features/contact_requests/application/contact_requests_providers.h"
#include "features/contact_requests/application/contact_requests_service.h"
#include "features/contact_requests/application/request_greeting_sync.h"
#include "features/contact_requests/domain/request_greeting_failure.h"

namespace app {

namespace {

QCoro::Task<bool> prepareChats(std::weak_ptr<bool> lifetime, core::state::Container *container)
{
    const auto chats = co_await core::state::settledValue(*container, chats::chatServiceProvider);
    if (!co_await chats->prepareMultiDevice())
        co_return false;
    if (lifetime.expired())
        throw core::state::ContainerClosed();
    const auto holder = container->read(contact_requests::contactRequestsServiceProvider);
    const auto requests = co_await holder->value();
    const auto sync = requests->sync();
    if (!sync)
        co_return true;
    try {
        co_await sync->synchronize();
    } catch (const contact_requests::RequestGreetingFailure &failure) {
        if (!failure.lostKey())
            throw;
    }
    co_return true;
}

} // namespace

devices::DeviceLinkChatPreparation deviceLinkChatPreparation(core::state::Container &container)
{
    return [c = &container, lifetime = container.lifetime()] { return prepareChats(lifetime, c); };
}

void installDeviceLinks(core::state::Container &container)
{
    container.overrideWith(
        devices::deviceLinkChatPreparationProvider, [c = &container](core::state::Ref &) {
            return std::make_shared<devices::DeviceLinkChatPreparation>(
                deviceLinkChatPreparation(*c));
        });
}

} // namespace app
