/*
 * Prepares this device's chats and request keys before a device link, and lets the QR scanner take
 * a code from the clipboard. The preparation is a stored callback that may run late, so it carries
 * the container's lifetime token and throws ContainerClosed if the container has gone. Chats come
 * first, and their refusal ends the preparation before the request keys are touched.
 */
#include "device_link_wiring.h"

#include "core/channels/host_channel.h"
#include "core/presentation/qr_scanner.h"
#include "core/state/async_holder.h"
#include "core/state/container.h"
#include "features/chats/application/chat_providers.h"
#include "features/chats/application/chat_service.h"
#include "features/contact_requests/application/contact_requests_providers.h"
#include "features/contact_requests/application/contact_requests_service.h"
#include "features/contact_requests/application/request_greeting_sync.h"
#include "features/contact_requests/domain/request_greeting_failure.h"
#include "features/photos/application/photo_picking.h"

#include <QClipboard>
#include <QGuiApplication>
#include <sodium.h>

namespace app {

namespace {

QCoro::Task<void> synchronizeRequestKeys(
    std::weak_ptr<bool> lifetime, core::state::Container *container)
{
    // The check must come before the plain pointer is used. After the first await only the holder
    // and the service are used, so one check is enough.
    if (lifetime.expired())
        throw core::state::ContainerClosed();
    const auto holder = container->read(contact_requests::contactRequestsServiceProvider);
    const auto requests = co_await holder->value();
    // Without a sync object there is nothing to bring up to date, and that counts as success.
    const auto sync = requests->sync();
    if (sync)
        co_await sync->synchronize();
}

QCoro::Task<bool> prepareMultiDevice(
    std::weak_ptr<bool> lifetime, core::state::Container *container)
{
    if (lifetime.expired())
        throw core::state::ContainerClosed();
    const auto chats = co_await core::state::settledValue(*container, chats::chatServiceProvider);
    co_return co_await chats->prepareMultiDevice();
}

} // namespace

QCoro::Task<bool> prepareForLink(
    std::function<QCoro::Task<bool>()> chats, std::function<QCoro::Task<void>()> requestKeys)
{
    if (!co_await chats())
        co_return false;
    try {
        co_await requestKeys();
    } catch (const contact_requests::RequestGreetingFailure &failure) {
        // A lost request key does not hold up the link: the result is still true. Other failures
        // propagate to the caller.
        if (!failure.lostKey())
            throw;
    }
    co_return true;
}

devices::DeviceLinkChatPreparation deviceLinkChatPreparation(core::state::Container &container)
{
    return [c = &container, lifetime = container.lifetime()] {
        // Both callbacks copy the pointer and token, and prepareForLink takes them by value, so
        // they stay alive in its frame while the chats are being prepared.
        return prepareForLink([c, lifetime] { return prepareMultiDevice(lifetime, c); },
            [c, lifetime] { return synchronizeRequestKeys(lifetime, c); });
    };
}

void installDeviceLinks(core::state::Container &container)
{
    // A computer without a camera reads a link's code from the clipboard's picture, which the
    // host serves as it does for photos, or from the code's text that the other device's screen
    // has the user copy, read here as that screen writes it.
    presentation::QrScanner::setClipboardReader(
        [c = &container]() -> QCoro::Task<presentation::QrScanner::ClipboardContent> {
            // The capture is used only before the first await, since a coroutine's frame does not
            // keep its lambda's captures alive.
            photos::PhotoClipboard clipboard(c->read(core::hostMessengerProvider));
            auto image = co_await clipboard.read();
            presentation::QrScanner::ClipboardContent content;
            if (image) {
                content.picture = QByteArray(
                    reinterpret_cast<const char *>(image->data()), qsizetype(image->size()));
                // The byte array above made its own copy, so wiping the source leaves the returned
                // picture intact.
                sodium_memzero(image->data(), image->size());
            } else if (auto *system = QGuiApplication::clipboard()) {
                // Text is read only when there is no picture; with neither, the content goes back
                // empty.
                content.text = system->text();
            }
            co_return content;
        });
    container.overrideWith(
        devices::deviceLinkChatPreparationProvider, [c = &container](core::state::Ref &) {
            return std::make_shared<devices::DeviceLinkChatPreparation>(
                deviceLinkChatPreparation(*c));
        });
}

} // namespace app
