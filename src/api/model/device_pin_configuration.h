// The device-PIN configuration road (/api/v2/pin/configuration...): a prepared ticket, then
// register, stage and activate for a PIN target, or removal for unprotected mode, and the
// recovery of an unprotected configuration's removal key. Exchange messages are Base64 texts
// the records never look into; capabilities and removal keys are masked in the text form.
#pragma once

#include "api/model/field.h"
#include "core/time/utc_time.h"

#include <cstdint>
#include <optional>
#include <string>

namespace api {

// Targets "normal", "normal-and-panic", "unprotected"; purposes "setup", "change", "migrate",
// "remove".
struct PreparePinConfigurationRequest
{
    // The revision the caller believes is current. The ticket comes back with the number after it,
    // so preparing against 4 gives a ticket for 5, and the default 0 leads to 1.
    std::int64_t expectedRevision = 0;
    // Target and purpose are plain texts, so a misspelt value still compiles, and nothing in this
    // record checks them against the lists above. The default empty text is none of the listed
    // values, so both must be set.
    std::string target;
    std::string purpose;

    bool operator==(const PreparePinConfigurationRequest &) const = default;
    static constexpr std::string_view kName = "PreparePinConfigurationRequest";
    // Kept below the members because the initializer of a static member sees only names declared
    // before it. A new member joins the equality above by itself but needs its own entry here. The
    // quoted text is the wire key: renaming the member leaves the format alone, changing the text
    // does not.
    static constexpr auto kFields = std::tuple {
        field<&PreparePinConfigurationRequest::expectedRevision>("expectedRevision", Required),
        field<&PreparePinConfigurationRequest::target>("target", Required),
        field<&PreparePinConfigurationRequest::purpose>("purpose", Required),
    };
};

// The refusal flags of every configuration answer; a set flag becomes a failure of that name.
struct PinConfigurationErrors
{
    // A flag has three states: unset, false and true. A default record holds false throughout,
    // which is not equal to one with unset flags. Testing the optional itself only asks whether a
    // value is present, so a stored false would pass; compare with true or use value_or(false).
    std::optional<bool> invalidInput = false;
    std::optional<bool> authorityRequired = false;
    std::optional<bool> revisionConflict = false;
    std::optional<bool> registrationUnavailable = false;
    std::optional<bool> codesEqual = false;
    std::optional<bool> migrationRequired = false;
    std::optional<bool> emergencySetupRequired = false;

    bool operator==(const PinConfigurationErrors &) const = default;
    static constexpr std::string_view kName = "PinConfigurationErrors";
    // With every flag Optional, an answer need not carry all seven. Nothing here makes them
    // exclusive either, so a reader should cope with several being true.
    static constexpr auto kFields = std::tuple {
        field<&PinConfigurationErrors::invalidInput>("invalidInput", Optional),
        field<&PinConfigurationErrors::authorityRequired>("authorityRequired", Optional),
        field<&PinConfigurationErrors::revisionConflict>("revisionConflict", Optional),
        field<&PinConfigurationErrors::registrationUnavailable>(
            "registrationUnavailable", Optional),
        field<&PinConfigurationErrors::codesEqual>("codesEqual", Optional),
        field<&PinConfigurationErrors::migrationRequired>("migrationRequired", Optional),
        field<&PinConfigurationErrors::emergencySetupRequired>("emergencySetupRequired", Optional),
    };
};

// The register, stage, activate and remove requests each take registrationId and capability from
// here, so the ticket has to be kept until the last step is done.
struct PinConfigurationTicket
{
    std::string registrationId;
    // In padded Base64, 32 bytes make 44 characters (eleven groups of four). Each table entry for
    // a capability carries the Secret mark; a new record that holds one needs the mark too, or its
    // text form would show the value.
    std::string capability; // Base64 of 32 bytes, sent back in every later step
    std::string credentialId;
    std::int64_t revision = 0; // expectedRevision + 1
    core::UtcTime expiresAt;
    // Test this before reading it, since dereferencing an empty optional is undefined behaviour.
    // In UnprotectedPinRecovery the key is a plain Required string instead.
    std::optional<std::string> removalKey; // Base64 of 32 bytes, for unprotected targets

    bool operator==(const PinConfigurationTicket &) const = default;
    static constexpr std::string_view kName = "PinConfigurationTicket";
    static constexpr auto kFields = std::tuple {
        field<&PinConfigurationTicket::registrationId>("registrationId", Required),
        field<&PinConfigurationTicket::capability>("capability", Required, Secret),
        field<&PinConfigurationTicket::credentialId>("credentialId", Required),
        field<&PinConfigurationTicket::revision>("revision", Required),
        field<&PinConfigurationTicket::expiresAt>("expiresAt", Required),
        field<&PinConfigurationTicket::removalKey>("removalKey", Optional, Secret),
    };
};

// The type does not stop its three members from disagreeing. A default answer has ok false, no
// ticket and no errors, so a refusal without a named reason can be expressed, and errors must be
// tested before any flag in it. The other responses with errors follow the same pattern.
struct PinConfigurationResponse
{
    std::optional<PinConfigurationTicket> ticket;
    std::optional<PinConfigurationErrors> errors;
    bool ok = false;

    bool operator==(const PinConfigurationResponse &) const = default;
    static constexpr std::string_view kName = "PinConfigurationResponse";
    static constexpr auto kFields = std::tuple {
        field<&PinConfigurationResponse::ticket>("ticket", Nullable),
        field<&PinConfigurationResponse::errors>("errors", Optional),
        field<&PinConfigurationResponse::ok>("ok", Required),
    };
};

struct RegisterDevicePinRequest
{
    // This is an aggregate whose first three members are all strings, so values given by position
    // in the wrong order still compile. Keep the member order when editing, or name the members
    // where they are filled in.
    std::string registrationId;
    std::string capability;
    std::string normalRequest; // Base64 of 32 bytes
    // Unset and empty are different here: an empty string is a set value and compares unequal to
    // an unset one. For the other targets leave the member unset instead of assigning an empty
    // text.
    std::optional<std::string> panicRequest; // exactly for "normal-and-panic"

    bool operator==(const RegisterDevicePinRequest &) const = default;
    static constexpr std::string_view kName = "RegisterDevicePinRequest";
    static constexpr auto kFields = std::tuple {
        field<&RegisterDevicePinRequest::registrationId>("registrationId", Required),
        field<&RegisterDevicePinRequest::capability>("capability", Required, Secret),
        field<&RegisterDevicePinRequest::normalRequest>("normalRequest", Required),
        field<&RegisterDevicePinRequest::panicRequest>("panicRequest", Optional),
    };
};

struct DevicePinRegistration
{
    // 64 bytes make 88 characters of padded Base64, against 44 for the 32-byte normalRequest, so
    // the length alone tells the two messages apart.
    std::string normalResponse; // Base64 of 64 bytes
    std::optional<std::string> panicResponse;

    bool operator==(const DevicePinRegistration &) const = default;
    static constexpr std::string_view kName = "DevicePinRegistration";
    // The panic half is Nullable here but Optional in RegisterDevicePinRequest, so the two
    // directions do not express a missing panic PIN by the same rule.
    static constexpr auto kFields = std::tuple {
        field<&DevicePinRegistration::normalResponse>("normalResponse", Required),
        field<&DevicePinRegistration::panicResponse>("panicResponse", Nullable),
    };
};

struct RegisterDevicePinResponse
{
    std::optional<DevicePinRegistration> registration;
    std::optional<PinConfigurationErrors> errors;
    bool ok = false;

    bool operator==(const RegisterDevicePinResponse &) const = default;
    static constexpr std::string_view kName = "RegisterDevicePinResponse";
    static constexpr auto kFields = std::tuple {
        field<&RegisterDevicePinResponse::registration>("registration", Nullable),
        field<&RegisterDevicePinResponse::errors>("errors", Optional),
        field<&RegisterDevicePinResponse::ok>("ok", Required),
    };
};

// Registration and a first login overlap in this step. The upload closes the registration, while
// the login request opens an exchange whose response arrives in StagedDevicePin and whose
// confirmation leaves in ActivateDevicePinRequest.
struct StageDevicePinRequest
{
    std::string registrationId;
    std::string capability;
    // 192 and 96 bytes are both multiples of three, so these texts have 256 and 128 characters and
    // need no padding.
    std::string normalUpload; // Base64 of the 192-byte registration record
    std::string normalLoginRequest; // Base64 of the 96-byte login request
    // The panic PIN has an upload but no login request, so the login exchange before activation
    // covers the normal PIN only.
    std::optional<std::string> panicUpload;

    bool operator==(const StageDevicePinRequest &) const = default;
    static constexpr std::string_view kName = "StageDevicePinRequest";
    static constexpr auto kFields = std::tuple {
        field<&StageDevicePinRequest::registrationId>("registrationId", Required),
        field<&StageDevicePinRequest::capability>("capability", Required, Secret),
        field<&StageDevicePinRequest::normalUpload>("normalUpload", Required),
        field<&StageDevicePinRequest::normalLoginRequest>("normalLoginRequest", Required),
        field<&StageDevicePinRequest::panicUpload>("panicUpload", Optional),
    };
};

struct StagedDevicePin
{
    // Four bars separate five parts, the last being the fixed word. It is held as one text and
    // compared character by character, so a different letter case in the hex part makes two
    // contexts unequal.
    std::string context; // "vesk/pin/1|<credentialId>|<revision>|<registration hex>|activate"
    std::string normalResponse; // Base64 of the 320-byte login response
    // A deadline of its own beside the one in the ticket. Nothing here ties the two together, so
    // do not assume that they are equal.
    core::UtcTime expiresAt;

    bool operator==(const StagedDevicePin &) const = default;
    static constexpr std::string_view kName = "StagedDevicePin";
    static constexpr auto kFields = std::tuple {
        field<&StagedDevicePin::context>("context", Required),
        field<&StagedDevicePin::normalResponse>("normalResponse", Required),
        field<&StagedDevicePin::expiresAt>("expiresAt", Required),
    };
};

struct StageDevicePinResponse
{
    std::optional<StagedDevicePin> staged;
    std::optional<PinConfigurationErrors> errors;
    bool ok = false;

    bool operator==(const StageDevicePinResponse &) const = default;
    static constexpr std::string_view kName = "StageDevicePinResponse";
    static constexpr auto kFields = std::tuple {
        field<&StageDevicePinResponse::staged>("staged", Nullable),
        field<&StageDevicePinResponse::errors>("errors", Optional),
        field<&StageDevicePinResponse::ok>("ok", Required),
    };
};

// Neither target nor revision is repeated here; registrationId is what links the confirmation to
// the prepared ticket.
struct ActivateDevicePinRequest
{
    std::string registrationId;
    std::string capability;
    std::string confirmation; // Base64 of the 64-byte login confirmation

    bool operator==(const ActivateDevicePinRequest &) const = default;
    static constexpr std::string_view kName = "ActivateDevicePinRequest";
    static constexpr auto kFields = std::tuple {
        field<&ActivateDevicePinRequest::registrationId>("registrationId", Required),
        field<&ActivateDevicePinRequest::capability>("capability", Required, Secret),
        field<&ActivateDevicePinRequest::confirmation>("confirmation", Required),
    };
};

// The answer of both activation and removal.
struct DevicePinConfigurationResponse
{
    // Presence and value are separate questions: a set revision of 0 still tests as present. Read
    // the number only after checking that it is there.
    std::optional<std::int64_t> revision;
    std::optional<PinConfigurationErrors> errors;
    bool ok = false;

    bool operator==(const DevicePinConfigurationResponse &) const = default;
    static constexpr std::string_view kName = "DevicePinConfigurationResponse";
    static constexpr auto kFields = std::tuple {
        field<&DevicePinConfigurationResponse::revision>("revision", Nullable),
        field<&DevicePinConfigurationResponse::errors>("errors", Optional),
        field<&DevicePinConfigurationResponse::ok>("ok", Required),
    };
};

struct RemoveDevicePinRequest
{
    // Activation has no such member: removal states the revision again in addition to the ticket's
    // registrationId and capability.
    std::int64_t expectedRevision = 0;
    std::string registrationId;
    std::string capability;

    bool operator==(const RemoveDevicePinRequest &) const = default;
    static constexpr std::string_view kName = "RemoveDevicePinRequest";
    static constexpr auto kFields = std::tuple {
        field<&RemoveDevicePinRequest::expectedRevision>("expectedRevision", Required),
        field<&RemoveDevicePinRequest::registrationId>("registrationId", Required),
        field<&RemoveDevicePinRequest::capability>("capability", Required, Secret),
    };
};

// Holds the three ticket members that outlast the exchange: credential, revision and key. There is
// no registrationId, capability or expiry, so a recovery cannot stand in for a ticket in the later
// steps.
struct UnprotectedPinRecovery
{
    std::string credentialId;
    std::int64_t revision = 0;
    // Required here, yet still marked Secret, since the two marks are independent: one concerns
    // presence, the other masking.
    std::string removalKey;

    bool operator==(const UnprotectedPinRecovery &) const = default;
    static constexpr std::string_view kName = "UnprotectedPinRecovery";
    static constexpr auto kFields = std::tuple {
        field<&UnprotectedPinRecovery::credentialId>("credentialId", Required),
        field<&UnprotectedPinRecovery::revision>("revision", Required),
        field<&UnprotectedPinRecovery::removalKey>("removalKey", Required, Secret),
    };
};

struct UnprotectedPinRecoveryResponse
{
    // Unset in a default answer. Because the key inside is a plain string, the place to test for
    // "nothing recovered" is this optional, not an empty removalKey.
    std::optional<UnprotectedPinRecovery> recovery;
    std::optional<PinConfigurationErrors> errors;
    bool ok = false;

    bool operator==(const UnprotectedPinRecoveryResponse &) const = default;
    static constexpr std::string_view kName = "UnprotectedPinRecoveryResponse";
    static constexpr auto kFields = std::tuple {
        field<&UnprotectedPinRecoveryResponse::recovery>("recovery", Nullable),
        field<&UnprotectedPinRecoveryResponse::errors>("errors", Optional),
        field<&UnprotectedPinRecoveryResponse::ok>("ok", Required),
    };
};

using PreparePinConfigurationRequestBuilder = Builder<PreparePinConfigurationRequest>;
using PinConfigurationErrorsBuilder = Builder<PinConfigurationErrors>;
using PinConfigurationTicketBuilder = Builder<PinConfigurationTicket>;
using PinConfigurationResponseBuilder = Builder<PinConfigurationResponse>;
using RegisterDevicePinRequestBuilder = Builder<RegisterDevicePinRequest>;
using DevicePinRegistrationBuilder = Builder<DevicePinRegistration>;
using RegisterDevicePinResponseBuilder = Builder<RegisterDevicePinResponse>;
using StageDevicePinRequestBuilder = Builder<StageDevicePinRequest>;
using StagedDevicePinBuilder = Builder<StagedDevicePin>;
using StageDevicePinResponseBuilder = Builder<StageDevicePinResponse>;
using ActivateDevicePinRequestBuilder = Builder<ActivateDevicePinRequest>;
using DevicePinConfigurationResponseBuilder = Builder<DevicePinConfigurationResponse>;
using RemoveDevicePinRequestBuilder = Builder<RemoveDevicePinRequest>;
using UnprotectedPinRecoveryBuilder = Builder<UnprotectedPinRecovery>;
using UnprotectedPinRecoveryResponseBuilder = Builder<UnprotectedPinRecoveryResponse>;

} // namespace api
