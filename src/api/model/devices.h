// The account's devices: list (GET /api/v1/devices), revoke (DELETE /api/v1/devices/{deviceId})
// and rename the calling device (PUT /api/v1/devices/current).
#pragma once

#include "api/model/field.h"
#include "core/time/utc_time.h"

#include <optional>
#include <string>
#include <vector>

namespace api {

struct DeviceItem
{
    std::string id;
    std::string name;
    std::string platform;
    std::optional<std::string> appVersion; // null when the server has none
    core::UtcTime createdAt;
    core::UtcTime lastSeenAt;
    bool current = false; // the device that made the request
    // This is a moment and not a flag, so an item kept in memory can outlive it. Compare it with
    // the current time before showing a device as locked. It is Optional where appVersion is
    // Nullable: one is left out, the other is sent as null.
    std::optional<core::UtcTime> pinLockedUntil; // absent when not locked out

    bool operator==(const DeviceItem &) const = default;
    static constexpr std::string_view kName = "DeviceItem";
    static constexpr auto kFields = std::tuple {
        field<&DeviceItem::id>("id", Required),
        field<&DeviceItem::name>("name", Required),
        field<&DeviceItem::platform>("platform", Required),
        field<&DeviceItem::appVersion>("appVersion", Nullable),
        field<&DeviceItem::createdAt>("createdAt", Required),
        field<&DeviceItem::lastSeenAt>("lastSeenAt", Required),
        field<&DeviceItem::current>("current", Required),
        field<&DeviceItem::pinLockedUntil>("pinLockedUntil", Optional),
    };
};

struct DevicesResponse
{
    // There is no errors member beside the list, and a default answer has an empty one. Check ok
    // first, or a failed request looks like an account without devices. Equality also depends on
    // the order of the items.
    std::vector<DeviceItem> devices;
    bool ok = false;

    bool operator==(const DevicesResponse &) const = default;
    static constexpr std::string_view kName = "DevicesResponse";
    static constexpr auto kFields = std::tuple {
        field<&DevicesResponse::devices>("devices", Required),
        field<&DevicesResponse::ok>("ok", Required),
    };
};

struct DeviceErrors
{
    // Starts as a set false, not as unset, so testing the optional itself is true even when
    // nothing was refused. Look at the value inside.
    std::optional<bool> invalidDevice = false;
    std::optional<bool> notFound = false;

    bool operator==(const DeviceErrors &) const = default;
    static constexpr std::string_view kName = "DeviceErrors";
    static constexpr auto kFields = std::tuple {
        field<&DeviceErrors::invalidDevice>("invalidDevice", Optional),
        field<&DeviceErrors::notFound>("notFound", Optional),
    };
};

// The answer of revoking and of renaming.
struct DeviceResponse
{
    // Marked Optional, whereas the single payloads of the PIN and emergency responses are
    // Nullable. Test it before use even when ok is true, since the type does not tie the two
    // together.
    std::optional<DeviceItem> device;
    std::optional<DeviceErrors> errors;
    bool ok = false;

    bool operator==(const DeviceResponse &) const = default;
    static constexpr std::string_view kName = "DeviceResponse";
    static constexpr auto kFields = std::tuple {
        field<&DeviceResponse::device>("device", Optional),
        field<&DeviceResponse::errors>("errors", Optional),
        field<&DeviceResponse::ok>("ok", Required),
    };
};

// Carries no device id because the path names the current device. Both texts are Required, so a
// rename has to send the platform along with the new name.
struct UpdateDeviceRequest
{
    std::string name;
    std::string platform;

    bool operator==(const UpdateDeviceRequest &) const = default;
    static constexpr std::string_view kName = "UpdateDeviceRequest";
    static constexpr auto kFields = std::tuple {
        field<&UpdateDeviceRequest::name>("name", Required),
        field<&UpdateDeviceRequest::platform>("platform", Required),
    };
};

using DeviceItemBuilder = Builder<DeviceItem>;
using DevicesResponseBuilder = Builder<DevicesResponse>;
using DeviceErrorsBuilder = Builder<DeviceErrors>;
using DeviceResponseBuilder = Builder<DeviceResponse>;
using UpdateDeviceRequestBuilder = Builder<UpdateDeviceRequest>;

} // namespace api
