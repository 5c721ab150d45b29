// The legacy account PIN (/api/v1/pin): status, set-up, change and removal of the four-digit PIN
// of which the server keeps a salt and a proof. PIN-gated calls carry the proof of the current
// PIN in "X-Pin-Proof"; the proof never travels inside a record except when it is set.
#pragma once

#include "api/model/field.h"
#include "api/model/json_codec.h"
#include "core/time/utc_time.h"

#include <optional>
#include <string>

namespace api {

// A default-made status writes {"configured":false,"salt":null,"lockedUntil":null}: both optionals
// are Nullable, so their keys stay in the JSON when empty.
struct PinStatus
{
    bool configured = false;
    std::optional<std::string> salt; // Base64 of 16 bytes whenever configured
    // Travels as ISO 8601 text. A text read without a zone is taken as local time, so the
    // resulting instant then depends on this machine's time zone.
    std::optional<core::UtcTime> lockedUntil;

    bool operator==(const PinStatus &) const = default;
    static constexpr std::string_view kName = "PinStatus";
    static constexpr auto kFields = std::tuple {
        field<&PinStatus::configured>("configured", Required),
        field<&PinStatus::salt>("salt", Nullable),
        field<&PinStatus::lockedUntil>("lockedUntil", Nullable),
    };
};

// `status` is held by value, so writing always emits it as a nested object. A null status in the
// JSON counts as missing and is never set on the builder.
struct PinStatusResponse
{
    PinStatus status;
    bool ok = false;
    std::optional<Json> errors; // free-form; kept as read, no caller looks inside

    bool operator==(const PinStatusResponse &) const = default;
    static constexpr std::string_view kName = "PinStatusResponse";
    static constexpr auto kFields = std::tuple {
        field<&PinStatusResponse::status>("status", Required),
        field<&PinStatusResponse::ok>("ok", Required),
        field<&PinStatusResponse::errors>("errors", Optional),
    };
};

// The Secret mark on `proof` does not alter the JSON: the codec uses only the member, key and
// presence of an entry, so the written text holds the proof in full.
struct ConfigurePinRequest
{
    std::string salt;
    std::string proof;

    bool operator==(const ConfigurePinRequest &) const = default;
    static constexpr std::string_view kName = "ConfigurePinRequest";
    static constexpr auto kFields = std::tuple {
        field<&ConfigurePinRequest::salt>("salt", Required),
        field<&ConfigurePinRequest::proof>("proof", Required, Secret),
    };
};

// Both flags start as false and are written that way; only a flag reset to an empty optional is
// left out.
struct ConfigurePinErrors
{
    std::optional<bool> invalidInput = false;
    std::optional<bool> alreadyConfigured = false;

    bool operator==(const ConfigurePinErrors &) const = default;
    static constexpr std::string_view kName = "ConfigurePinErrors";
    static constexpr auto kFields = std::tuple {
        field<&ConfigurePinErrors::invalidInput>("invalidInput", Optional),
        field<&ConfigurePinErrors::alreadyConfigured>("alreadyConfigured", Optional),
    };
};

struct ConfigurePinResponse
{
    // When empty, the key is left out, while a default-made ConfigurePinErrors held here is
    // written with both flags false. The two differ in the JSON and under operator==.
    std::optional<ConfigurePinErrors> errors;
    bool ok = false;

    bool operator==(const ConfigurePinResponse &) const = default;
    static constexpr std::string_view kName = "ConfigurePinResponse";
    static constexpr auto kFields = std::tuple {
        field<&ConfigurePinResponse::errors>("errors", Optional),
        field<&ConfigurePinResponse::ok>("ok", Required),
    };
};

// Same members as ConfigurePinRequest, but a type of its own. The proof here is that of the new
// PIN; the proof of the current PIN goes in the "X-Pin-Proof" header.
struct ChangePinRequest
{
    std::string salt;
    std::string proof;

    bool operator==(const ChangePinRequest &) const = default;
    static constexpr std::string_view kName = "ChangePinRequest";
    static constexpr auto kFields = std::tuple {
        field<&ChangePinRequest::salt>("salt", Required),
        field<&ChangePinRequest::proof>("proof", Required, Secret),
    };
};

// Differs from ConfigurePinErrors in its second flag. The reader ignores unknown keys, so parsing
// an answer with the wrong one of the two types would lose that flag without a failure.
struct ChangePinErrors
{
    std::optional<bool> invalidInput = false;
    std::optional<bool> notConfigured = false;

    bool operator==(const ChangePinErrors &) const = default;
    static constexpr std::string_view kName = "ChangePinErrors";
    static constexpr auto kFields = std::tuple {
        field<&ChangePinErrors::invalidInput>("invalidInput", Optional),
        field<&ChangePinErrors::notConfigured>("notConfigured", Optional),
    };
};

struct ChangePinResponse
{
    // A flag of the wrong kind inside, such as {"invalidInput":1}, fails the read of the whole
    // response; the errors object is not skipped.
    std::optional<ChangePinErrors> errors;
    bool ok = false;

    bool operator==(const ChangePinResponse &) const = default;
    static constexpr std::string_view kName = "ChangePinResponse";
    static constexpr auto kFields = std::tuple {
        field<&ChangePinResponse::errors>("errors", Optional),
        field<&ChangePinResponse::ok>("ok", Required),
    };
};

// No errors record: an "errors" key in the answer is not read.
struct RemovePinResponse
{
    // Required and a plain bool, so it is written even as false; on reading, 1 or "true" is
    // refused.
    bool ok = false;

    bool operator==(const RemovePinResponse &) const = default;
    static constexpr std::string_view kName = "RemovePinResponse";
    static constexpr auto kFields = std::tuple {
        field<&RemovePinResponse::ok>("ok", Required),
    };
};

using PinStatusBuilder = Builder<PinStatus>;
using PinStatusResponseBuilder = Builder<PinStatusResponse>;
using ConfigurePinRequestBuilder = Builder<ConfigurePinRequest>;
using ConfigurePinErrorsBuilder = Builder<ConfigurePinErrors>;
using ConfigurePinResponseBuilder = Builder<ConfigurePinResponse>;
using ChangePinRequestBuilder = Builder<ChangePinRequest>;
using ChangePinErrorsBuilder = Builder<ChangePinErrors>;
using ChangePinResponseBuilder = Builder<ChangePinResponse>;
using RemovePinResponseBuilder = Builder<RemovePinResponse>;

} // namespace api
