/*
 * Loads the account's device list and wires device linking into the state container.
 * devicesProvider returns a holder at once, while a detached fill runs loadDevices and settles the
 * holder with a list or an error. loadDevices checks the whole answer first and then, if the
 * current device is called localhost, tries to rename it on the server. The enrollment provider
 * gathers the PIN lock's shared parts once and returns a factory that adds a payload per call.
 */
#include "features/devices/application/devices_providers.h"

#include "api/operations/devices_api.h"
#include "api/serializer_registry.h"
#include "core/config/app_info.h"
#include "core/config/device_name.h"
#include "core/diagnostics/global_diagnostics.h"
#include "core/failure/failure.h"
#include "core/id/uuid.h"
#include "core/network/http_client.h"
#include "core/network/http_client_provider.h"
#include "core/session/pin_operation_barrier.h"
#include "core/state/container.h"
#include "features/accounts/application/account_providers.h"
#include "features/devices/application/device_link_enrollment.h"
#include "features/history/application/pin_access.h"
#include "features/pin/application/pin_providers.h"

#include <QString>
#include <optional>
#include <string_view>

namespace devices {

namespace {

// An account holds five devices; a longer list is no answer of this server.
constexpr std::size_t kMaxListed = 64;
constexpr const char *kBadAnswer = "Неверный ответ сервера.";

// Called anew for each request, because the options are moved into the API call.
api::CallOptions bearer(const accounts::DeviceSecret &secret)
{
    api::CallOptions options;
    options.headers.set("Authorization", QByteArray::fromStdString(secret.bearer()));
    return options;
}

// A device id as this client keeps it: the identifier test in either case, lower case, never
// all zero.
std::optional<std::string> deviceId(std::string_view text)
{
    auto id = core::canonicalUuidText(text);
    if (!id || !core::Uuid::parse(*id))
        return std::nullopt;
    return id;
}

// The whole name must match, in either case: "LocalHost" does, "localhost.localdomain" does not.
bool isLocalhost(const std::string &name)
{
    return QString::fromStdString(name).toLower() == QStringLiteral("localhost");
}

// Runs detached, so its arguments are held by value and no caller sees its exceptions; whatever
// loadDevices throws is stored in the holder as a failed state.
QCoro::Task<void> fill(std::shared_ptr<DevicesHolder> holder,
    std::shared_ptr<core::HttpClient> client, accounts::DeviceSecret secret)
{
    DevicesHolder::State state;
    try {
        auto list
            = co_await loadDevices(std::move(client), std::move(secret), &core::DeviceName::load);
        state = DevicesHolder::State(std::make_shared<DeviceList>(std::move(list)));
    } catch (...) {
        state = DevicesHolder::State::failed(std::current_exception());
    }
    // Settled even when retired meanwhile: whoever awaits this holder ends its wait, and reads
    // current() to tell a stale list.
    holder->settle(std::move(state));
}

} // namespace

// suggestName is awaited only when a rename is needed. It runs outside the try below, so its
// failure fails the whole load, whereas a transport failure of the rename does not.
QCoro::Task<DeviceList> loadDevices(std::shared_ptr<core::HttpClient> client,
    accounts::DeviceSecret deviceSecret, std::function<QCoro::Task<QString>()> suggestName)
{
    const auto devices = std::make_shared<api::DevicesApi>(client, api::standardSerializers());
    auto options = bearer(deviceSecret);
    const auto answer = co_await devices->listDevices(std::move(options));
    // A list of 64 entries passes, one of 65 is refused.
    if (!answer.record || !answer.record->ok || answer.record->devices.size() > kMaxListed)
        throw core::FormatError(kBadAnswer);
    DeviceList list = answer.record->devices;
    // One unusable id rejects the whole list. The ids kept are canonical, which the comparison
    // after the rename depends on.
    for (auto &device : list) {
        auto id = deviceId(device.id);
        if (!id)
            throw core::FormatError(kBadAnswer);
        device.id = std::move(*id);
    }
    // Both conditions are needed: another device named localhost is left alone, because the update
    // request acts on the current device only.
    const auto local = std::find_if(list.begin(), list.end(),
        [](const api::DeviceItem &d) { return d.current && isLocalhost(d.name); });
    if (local == list.end())
        co_return list;
    const auto index = local - list.begin();
    const auto name = co_await suggestName();
    const api::UpdateDeviceRequest request {
        .name = name.toStdString(), .platform = std::string(core::kPlatformWord)};
    auto renameOptions = bearer(deviceSecret);
    // Stays empty when the rename request fails, and the list is then returned as loaded.
    std::optional<api::Response<api::DeviceResponse>> renamed;
    try {
        auto sent = co_await devices->updateCurrentDevice(request, std::move(renameOptions));
        renamed = std::move(sent);
    } catch (const core::HttpFailure &) {
        // The list keeps the old entry; the next load tries again.
    }
    if (renamed && renamed->record && renamed->record->ok && renamed->record->device) {
        auto device = *renamed->record->device;
        // The entry is replaced only when the answer is about the same device. A missing or
        // different id leaves the loaded entry, old name included.
        if (auto id = deviceId(device.id); id && *id == list[index].id) {
            device.id = std::move(*id);
            list[index] = std::move(device);
        }
    }
    co_return list;
}

// Both watches come before the early return, so they are registered even without an active
// account. In that case the holder is settled with an empty list and no request is made.
const core::state::Provider<DevicesHolder> devicesProvider {"devices",
    [](core::state::Ref &ref) {
        auto holder = std::make_shared<DevicesHolder>();
        // Registered before any load starts, so a holder that is dropped during the request is
        // already marked when fill settles it.
        ref.onDispose([holder] { holder->retire(); });
        const auto account = ref.watch(accounts::activeAccountProvider);
        const auto client = ref.watch(core::httpClientProvider);
        if (!account || !account->isActive()) {
            holder->settle(DevicesHolder::State(std::make_shared<DeviceList>()));
            return holder;
        }
        // Not awaited: the holder is returned while the load may still be running, and fill's own
        // shared pointer keeps it alive until it is settled.
        core::detach(fill(holder, client, account->deviceSecret));
        return holder;
    },
    /*keepAlive=*/true};

// Starts as an empty std::function, and calling one throws std::bad_function_call, so a user has
// to test it first.
const core::state::Provider<DeviceLinkChatPreparation> deviceLinkChatPreparationProvider {
    "deviceLinkChatPreparation",
    [](core::state::Ref &) { return std::make_shared<DeviceLinkChatPreparation>(); }};

const core::state::Provider<DeviceLinkEnrollmentFactory> deviceLinkEnrollmentProvider {
    "deviceLinkEnrollment", [](core::state::Ref &ref) {
        DeviceLinkEnrollment::Parts parts;
        parts.client = ref.watch(core::httpClientProvider);
        parts.pinStore = ref.watch(pin::pinPreferencesProvider);
        parts.native = ref.watch(pin::pinNativeClientProvider);
        parts.barrier = ref.watch(core::session::pinOperationBarrierProvider);
        // Without local records, pinRecords keeps its default value and the enrollment is made all
        // the same.
        if (const auto records = ref.watch(history::pinLocalRecordsProvider))
            parts.pinRecords = *records;
        return std::make_shared<DeviceLinkEnrollmentFactory>(
            [parts](std::shared_ptr<LinkedAccountPayload> payload) {
                // The captured parts are copied on each call, so one enrollment's payload never
                // stays behind in the factory for the next.
                auto made = parts;
                made.payload = std::move(payload);
                return DeviceLinkEnrollment::make(std::move(made));
            });
    }};

} // namespace devices
