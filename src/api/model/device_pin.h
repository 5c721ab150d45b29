// The device-PIN unlock road (/api/v2/pin): the device's PIN status, the three steps of a PIN
// attempt (prepare, begin, finish) carrying the password-authenticated exchange, and the PIN
// session the finish opens (renew, close). Refusals come as an errors record beside ok.
#pragma once

#include "api/model/emergency_material.h"
#include "api/model/field.h"
#include "core/time/utc_time.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace api {

// Where a PIN attempt starts: the caller learns whether the device has a PIN, whether it is
// locked, and the revision to prepare with.
struct DevicePinStatus
{
    std::int64_t protocolVersion = 0;
    // To be passed on as PreparePinAttemptRequest::expectedRevision. If the PIN's revision has
    // moved on in between, the status has to be read again.
    std::int64_t revision = 0;
    bool configured = false;
    bool migrationRequired = false;
    // Null when there is no lock to report, so an empty value must not be read as a lock without
    // an end.
    std::optional<core::UtcTime> lockedUntil;

    bool operator==(const DevicePinStatus &) const = default;
    static constexpr std::string_view kName = "DevicePinStatus";
    static constexpr auto kFields = std::tuple {
        field<&DevicePinStatus::protocolVersion>("protocolVersion", Required),
        field<&DevicePinStatus::revision>("revision", Required),
        field<&DevicePinStatus::configured>("configured", Required),
        field<&DevicePinStatus::migrationRequired>("migrationRequired", Required),
        field<&DevicePinStatus::lockedUntil>("lockedUntil", Nullable),
    };
};

// The status is held directly and is required, unlike the attempt, challenge and access members of
// the other answers. A default-built one says "not configured", so check ok before believing it.
struct DevicePinStatusResponse
{
    DevicePinStatus status;
    bool ok = false;

    bool operator==(const DevicePinStatusResponse &) const = default;
    static constexpr std::string_view kName = "DevicePinStatusResponse";
    static constexpr auto kFields = std::tuple {
        field<&DevicePinStatusResponse::status>("status", Required),
        field<&DevicePinStatusResponse::ok>("ok", Required),
    };
};

// Callers read pinInvalid, then pinLocked, then revisionConflict; anything else is an
// unavailable attempt.
struct PinAttemptErrors
{
    // With pinInvalid and revisionConflict both true, the caller sees a wrong PIN. Here
    // invalidInput, attemptUnavailable and protectionRequired all end up as an unavailable
    // attempt, as does a record with no flag set.
    std::optional<bool> invalidInput = false;
    std::optional<bool> revisionConflict = false;
    std::optional<bool> attemptUnavailable = false;
    std::optional<bool> pinInvalid = false;
    std::optional<bool> pinLocked = false;
    std::optional<bool> protectionRequired = false;

    bool operator==(const PinAttemptErrors &) const = default;
    static constexpr std::string_view kName = "PinAttemptErrors";
    static constexpr auto kFields = std::tuple {
        field<&PinAttemptErrors::invalidInput>("invalidInput", Optional),
        field<&PinAttemptErrors::revisionConflict>("revisionConflict", Optional),
        field<&PinAttemptErrors::attemptUnavailable>("attemptUnavailable", Optional),
        field<&PinAttemptErrors::pinInvalid>("pinInvalid", Optional),
        field<&PinAttemptErrors::pinLocked>("pinLocked", Optional),
        field<&PinAttemptErrors::protectionRequired>("protectionRequired", Optional),
    };
};

// First step of an attempt. It sends the revision the caller has seen and not the PIN, so an
// outdated view can be refused before the exchange starts.
struct PreparePinAttemptRequest
{
    std::int64_t expectedRevision = 0;

    bool operator==(const PreparePinAttemptRequest &) const = default;
    static constexpr std::string_view kName = "PreparePinAttemptRequest";
    static constexpr auto kFields = std::tuple {
        field<&PreparePinAttemptRequest::expectedRevision>("expectedRevision", Required),
    };
};

// What the first step yields. The attempt id has to be carried through the begin and finish
// requests, which both require it.
struct PreparedPinAttempt
{
    std::string attemptId;
    std::string credentialId; // "vesk/pin/1/<account hex>/<device hex>/<32 hex>"
    // The revision this attempt is bound to; it comes back as the third part of
    // PinChallenge::context, so the two can be compared.
    std::int64_t revision = 0;
    core::UtcTime expiresAt;

    bool operator==(const PreparedPinAttempt &) const = default;
    static constexpr std::string_view kName = "PreparedPinAttempt";
    static constexpr auto kFields = std::tuple {
        field<&PreparedPinAttempt::attemptId>("attemptId", Required),
        field<&PreparedPinAttempt::credentialId>("credentialId", Required),
        field<&PreparedPinAttempt::revision>("revision", Required),
        field<&PreparedPinAttempt::expiresAt>("expiresAt", Required),
    };
};

// The attempt is Nullable and errors is Optional: a refusal has "attempt" as null, and its reason,
// if given, in errors.
struct PreparePinAttemptResponse
{
    std::optional<PreparedPinAttempt> attempt;
    std::optional<PinAttemptErrors> errors;
    bool ok = false;

    bool operator==(const PreparePinAttemptResponse &) const = default;
    static constexpr std::string_view kName = "PreparePinAttemptResponse";
    static constexpr auto kFields = std::tuple {
        field<&PreparePinAttemptResponse::attempt>("attempt", Nullable),
        field<&PreparePinAttemptResponse::errors>("errors", Optional),
        field<&PreparePinAttemptResponse::ok>("ok", Required),
    };
};

// Second step: opens the password-authenticated exchange under the id that preparing returned.
struct BeginPinAttemptRequest
{
    std::string attemptId;
    // 96 bytes make 128 Base64 characters without padding, as 96 divides by 3.
    std::string message; // Base64 of the 96-byte first login message

    bool operator==(const BeginPinAttemptRequest &) const = default;
    static constexpr std::string_view kName = "BeginPinAttemptRequest";
    static constexpr auto kFields = std::tuple {
        field<&BeginPinAttemptRequest::attemptId>("attemptId", Required),
        field<&BeginPinAttemptRequest::message>("message", Required),
    };
};

// The server's half of the exchange. It repeats the attempt id, so the client can check that the
// challenge belongs to the attempt it began.
struct PinChallenge
{
    std::string attemptId;
    // Splitting at "|" gives five parts. The credential id is built from slashes and hex and holds
    // no bar, so it stays whole as the second part, although it starts with the same "vesk/pin/1"
    // as the first.
    std::string context; // "vesk/pin/1|<credentialId>|<revision>|<attempt hex>|unlock"
    // A vector does not hold the count to two, so check the size before taking an element. Each
    // text is 428 characters long and ends in one "=", as 320 leaves a remainder of 2 when divided
    // by 3.
    std::vector<std::string> messages; // two credential responses, Base64 of 320 bytes each
    // A time of its own, apart from PreparedPinAttempt::expiresAt; the finish has to go by this
    // one.
    core::UtcTime expiresAt;

    bool operator==(const PinChallenge &) const = default;
    static constexpr std::string_view kName = "PinChallenge";
    static constexpr auto kFields = std::tuple {
        field<&PinChallenge::attemptId>("attemptId", Required),
        field<&PinChallenge::context>("context", Required),
        field<&PinChallenge::messages>("messages", Required),
        field<&PinChallenge::expiresAt>("expiresAt", Required),
    };
};

// Like the answer to preparing: the challenge is null on a refusal, and errors may say why.
struct BeginPinAttemptResponse
{
    std::optional<PinChallenge> challenge;
    std::optional<PinAttemptErrors> errors;
    bool ok = false;

    bool operator==(const BeginPinAttemptResponse &) const = default;
    static constexpr std::string_view kName = "BeginPinAttemptResponse";
    static constexpr auto kFields = std::tuple {
        field<&BeginPinAttemptResponse::challenge>("challenge", Nullable),
        field<&BeginPinAttemptResponse::errors>("errors", Optional),
        field<&BeginPinAttemptResponse::ok>("ok", Required),
    };
};

// Third step, sent even when neither credential response could be completed, which is what happens
// with a wrong PIN. The server thus gets to see the failed attempt as well.
struct FinishPinAttemptRequest
{
    std::string attemptId;
    // Either way 64 bytes, which are 88 Base64 characters ending in "==".
    std::string message; // Base64 of the 64-byte finishing message (zeros when none completed)
    // Held directly and required, so it goes along with every finish, including one whose message
    // was not completed.
    EmergencyMaterial material;

    bool operator==(const FinishPinAttemptRequest &) const = default;
    static constexpr std::string_view kName = "FinishPinAttemptRequest";
    static constexpr auto kFields = std::tuple {
        field<&FinishPinAttemptRequest::attemptId>("attemptId", Required),
        field<&FinishPinAttemptRequest::message>("message", Required),
        field<&FinishPinAttemptRequest::material>("material", Required),
    };
};

// The PIN session as the client holds it: a grant and the time until which it counts.
struct PinAccess
{
    // 44 Base64 characters with one "=" at the end. RenewPinSessionRequest and
    // ClosePinSessionRequest take the same text, so it can be kept as received.
    std::string grant; // Base64 of the 32-byte grant
    core::UtcTime expiresAt;

    bool operator==(const PinAccess &) const = default;
    static constexpr std::string_view kName = "PinAccess";
    static constexpr auto kFields = std::tuple {
        field<&PinAccess::grant>("grant", Required, Secret),
        field<&PinAccess::expiresAt>("expiresAt", Required),
    };
};

// Delivers a grant or the reason for refusing it. Finishing and renewing have no answer records
// named after them here; the errors are those of an attempt, to be read in the same order.
struct PinAccessResponse
{
    std::optional<PinAccess> access;
    std::optional<PinAttemptErrors> errors;
    bool ok = false;

    bool operator==(const PinAccessResponse &) const = default;
    static constexpr std::string_view kName = "PinAccessResponse";
    static constexpr auto kFields = std::tuple {
        field<&PinAccessResponse::access>("access", Nullable),
        field<&PinAccessResponse::errors>("errors", Optional),
        field<&PinAccessResponse::ok>("ok", Required),
    };
};

// Extends a session by presenting its grant. The answer's PinAccess should replace the stored one
// as a whole, since grant and expiry belong together.
struct RenewPinSessionRequest
{
    std::string grant;

    bool operator==(const RenewPinSessionRequest &) const = default;
    static constexpr std::string_view kName = "RenewPinSessionRequest";
    // The grant bears the Secret mark in all three records that hold it: here, in PinAccess and in
    // ClosePinSessionRequest. A new record with a grant needs it too.
    static constexpr auto kFields = std::tuple {
        field<&RenewPinSessionRequest::grant>("grant", Required, Secret),
    };
};

// Ends a session before it expires. The grant alone names the session; there is no attempt id or
// revision to send.
struct ClosePinSessionRequest
{
    std::string grant;

    bool operator==(const ClosePinSessionRequest &) const = default;
    static constexpr std::string_view kName = "ClosePinSessionRequest";
    static constexpr auto kFields = std::tuple {
        field<&ClosePinSessionRequest::grant>("grant", Required, Secret),
    };
};

// There is no errors member, so a false ok is all that a caller learns about a refusal.
struct ClosePinSessionResponse
{
    bool ok = false;

    bool operator==(const ClosePinSessionResponse &) const = default;
    static constexpr std::string_view kName = "ClosePinSessionResponse";
    static constexpr auto kFields = std::tuple {
        field<&ClosePinSessionResponse::ok>("ok", Required),
    };
};

using DevicePinStatusBuilder = Builder<DevicePinStatus>;
using DevicePinStatusResponseBuilder = Builder<DevicePinStatusResponse>;
using PinAttemptErrorsBuilder = Builder<PinAttemptErrors>;
using PreparePinAttemptRequestBuilder = Builder<PreparePinAttemptRequest>;
using PreparedPinAttemptBuilder = Builder<PreparedPinAttempt>;
using PreparePinAttemptResponseBuilder = Builder<PreparePinAttemptResponse>;
using BeginPinAttemptRequestBuilder = Builder<BeginPinAttemptRequest>;
using PinChallengeBuilder = Builder<PinChallenge>;
using BeginPinAttemptResponseBuilder = Builder<BeginPinAttemptResponse>;
using FinishPinAttemptRequestBuilder = Builder<FinishPinAttemptRequest>;
using PinAccessBuilder = Builder<PinAccess>;
using PinAccessResponseBuilder = Builder<PinAccessResponse>;
using RenewPinSessionRequestBuilder = Builder<RenewPinSessionRequest>;
using ClosePinSessionRequestBuilder = Builder<ClosePinSessionRequest>;
using ClosePinSessionResponseBuilder = Builder<ClosePinSessionResponse>;

} // namespace api
