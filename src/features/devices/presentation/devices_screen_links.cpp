/*
 * Connects the devices screen to the state container through a set of callbacks. Loading, watching
 * and resetting go through the shared list provider, so a reset made here reaches the watcher,
 * which loads again; revoking and logging out are tasks that read what they need at the moment
 * they run. Each callback keeps a bare pointer to the container, which must outlive the port and
 * the tasks started through it.
 */
#include "devices_screen_links.h"

#include "api/operations/devices_api.h"
#include "api/serializer_registry.h"
#include "core/failure/failure.h"
#include "core/network/http_client_provider.h"
#include "core/state/async_holder.h"
#include "core/state/container.h"
#include "features/accounts/application/account_controller.h"
#include "features/accounts/application/account_providers.h"
#include "features/devices/application/devices_providers.h"

namespace devices {

namespace {

QCoro::Task<std::vector<api::DeviceItem>> currentList(core::state::Container *container)
{
    const auto list = co_await core::state::settledValue(*container, devicesProvider);
    // A copy: every later opening of the page reads the same shared list.
    std::vector<api::DeviceItem> copy = *list;
    co_return copy;
}

QCoro::Task<void> revokeDevice(core::state::Container *container, std::string deviceId)
{
    const auto account = container->read(accounts::activeAccountProvider);
    if (!account)
        throw core::FormatError("Сервер отклонил отзыв.");
    const api::DevicesApi devices(
        container->read(core::httpClientProvider), api::standardSerializers());
    api::CallOptions options;
    options.headers.set("Authorization",
        QByteArray::fromStdString("Bearer " + std::string(account->deviceSecret.text())));
    // Success needs a record with ok set; a missing or negative one ends as FormatError, while a
    // failure thrown by the client itself passes through unchanged.
    const auto answer = co_await devices.revokeDevice(deviceId, options);
    if (!answer.record || !answer.record->ok)
        throw core::FormatError("Сервер отклонил отзыв.");
}

QCoro::Task<void> logOut(core::state::Container *container)
{
    // Kept alive here: the controller may be rebuilt while the log-out runs.
    const auto controller = container->read(accounts::accountControllerProvider);
    co_await controller->logout(/*localOnly=*/false);
}

} // namespace

DevicesScreenPort devicesScreenPort(core::state::Container &container)
{
    auto *c = &container;
    DevicesScreenPort port;
    port.load = [c] { return currentList(c); };
    port.watch = [c](std::function<void()> changed) {
        // The subscription also keeps the list holder while the screen shows it.
        auto watch = std::make_shared<core::state::Subscription>(
            c->listen<DevicesHolder>(devicesProvider, [changed](auto) { changed(); }));
        // std::function needs a copyable callable, so the subscription sits behind a shared_ptr;
        // it ends when the last copy of this function is called or destroyed.
        return std::function<void()>([watch]() mutable { watch.reset(); });
    };
    port.reload = [c] { c->invalidate(devicesProvider); };
    port.accountActive = [c] { return c->read(accounts::activeAccountProvider) != nullptr; };
    port.revoke = [c](std::string deviceId) { return revokeDevice(c, std::move(deviceId)); };
    port.logout = [c] { return logOut(c); };
    return port;
}

} // namespace devices
