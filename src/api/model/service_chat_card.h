// One notice of the service chat: a security event about one of the account's devices.
#pragma once

#include "api/model/field.h"
#include "core/time/utc_time.h"

#include <cstdint>
#include <optional>
#include <string>

namespace api {

struct ServiceCard
{
    std::string id;
    std::int64_t sequence = 0;
    std::string type; // "device.connected", "device.pin-locked", or a kind this client skips
    std::int64_t payloadVersion = 0;
    core::UtcTime occurredAt;
    std::string subjectDeviceId;
    std::string deviceName;
    std::string platform;
    std::optional<core::UtcTime> lockedUntil; // for a lock event
    bool unread = false;

    bool operator==(const ServiceCard &) const = default;
    static constexpr std::string_view kName = "ServiceCard";
    static constexpr auto kFields = std::tuple {
        field<&ServiceCard::id>("id", Required),
        field<&ServiceCard::sequence>("sequence", Required),
        field<&ServiceCard::type>("type", Required),
        field<&ServiceCard::payloadVersion>("payloadVersion", Required),
        field<&ServiceCard::occurredAt>("occurredAt", Required),
        field<&ServiceCard::subjectDeviceId>("subjectDeviceId", Required),
        field<&ServiceCard::deviceName>("deviceName", Required),
        field<&ServiceCard::platform>("platform", Required),
        field<&ServiceCard::lockedUntil>("lockedUntil", Nullable),
        field<&ServiceCard::unread>("unread", Required),
    };
};

using ServiceCardBuilder = Builder<ServiceCard>;

} // namespace api
