#pragma once

// The state holders of device linking: the account's device list (with the current device
// named properly when the server knows it only as "localhost"), and the chat preparation the
// existing device runs before it shows a link code, which App fills from the chat engine and the
// request keys.

#include "api/model/devices.h"
#include "core/state/async_holder.h"
#include "core/state/provider.h"

#include <functional>
#include <memory>
#include <qcoro/qcorotask.h>
#include <vector>

namespace core {
class HttpClient;
}
namespace accounts {
class DeviceSecret;
}

namespace devices {

class DeviceLinkEnrollment;
class LinkedAccountPayload;

using DeviceList = std::vector<api::DeviceItem>;
using DevicesHolder = core::state::AsyncHolder<DeviceList>;
// The list in the server's order; empty without an active account. Resetting it loads it again.
extern const core::state::Provider<DevicesHolder> devicesProvider;

// The account's chats and request keys made ready for another device; true when they are.
using DeviceLinkChatPreparation = std::function<QCoro::Task<bool>()>;
// Empty until App installs it from the chat engine and the request keys.
extern const core::state::Provider<DeviceLinkChatPreparation> deviceLinkChatPreparationProvider;

// Makes the new device's enrollment for a decoded payload with the program's PIN lock: its
// keychain store, native client, operation barrier and local records, on the shared client.
using DeviceLinkEnrollmentFactory
    = std::function<std::shared_ptr<DeviceLinkEnrollment>(std::shared_ptr<LinkedAccountPayload>)>;
extern const core::state::Provider<DeviceLinkEnrollmentFactory> deviceLinkEnrollmentProvider;

// The list as the server gives it, with a "localhost" current device renamed. FormatError
// "Неверный ответ сервера." for an answer without ok, more devices than an account may hold, or
// an entry whose id is not an identifier; transport failures pass on.
QCoro::Task<DeviceList> loadDevices(std::shared_ptr<core::HttpClient> client,
    accounts::DeviceSecret deviceSecret, std::function<QCoro::Task<QString>()> suggestName);

} // namespace devices
