// Push registration (PUT /api/v1/notifications/push). Switched off on this platform, but the
// operation and its records are part of the client.
#pragma once

#include "api/model/field.h"

#include <optional>
#include <string>

namespace api {

// A record with only token and platform filled also writes supportsBackgroundCalls and
// supportsServiceChat as false, since these start with a value; messages, requests and emergency
// start empty and are left out.
struct PushRegistration
{
    // Marked Secret in the table, yet written to the JSON in full like the platform text.
    std::string token;
    std::string platform;
    std::optional<bool> supportsBackgroundCalls = false;
    std::optional<bool> messages; // written only when set
    // Has three states: true, false and empty. Setting false sends the key, which is not the same
    // as leaving it out.
    std::optional<bool> requests;
    std::optional<bool> emergency;
    std::optional<bool> supportsServiceChat = false;

    bool operator==(const PushRegistration &) const = default;
    static constexpr std::string_view kName = "PushRegistration";
    static constexpr auto kFields = std::tuple {
        field<&PushRegistration::token>("token", Required, Secret),
        field<&PushRegistration::platform>("platform", Required),
        field<&PushRegistration::supportsBackgroundCalls>("supportsBackgroundCalls", Optional),
        field<&PushRegistration::messages>("messages", Optional),
        field<&PushRegistration::requests>("requests", Optional),
        field<&PushRegistration::emergency>("emergency", Optional),
        field<&PushRegistration::supportsServiceChat>("supportsServiceChat", Optional),
    };
};

// No errors member.
struct PushRegistrationResponse
{
    // The one key read from the answer; others, "errors" included, are ignored.
    bool ok = false;

    bool operator==(const PushRegistrationResponse &) const = default;
    static constexpr std::string_view kName = "PushRegistrationResponse";
    static constexpr auto kFields = std::tuple {
        field<&PushRegistrationResponse::ok>("ok", Required),
    };
};

using PushRegistrationBuilder = Builder<PushRegistration>;
using PushRegistrationResponseBuilder = Builder<PushRegistrationResponse>;

} // namespace api
