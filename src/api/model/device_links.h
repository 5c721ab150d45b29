// Device links (/api/v1/links...): a new device joins an account through a link the server
// keeps until it expires. Public keys and the sealed payload are opaque Base64 texts here.
#pragma once

#include "api/model/field.h"
#include "core/time/utc_time.h"

#include <cstdint>
#include <optional>
#include <string>

namespace api {

// Opens a link from either side. With "newShowsQr" the new device creates it and describes itself
// here; with "existingShowsQr" the new device gives its name and platform in JoinLinkRequest
// instead. Nothing in the record enforces this pairing, so the caller has to keep it.
struct CreateLinkRequest
{
    std::string direction; // "newShowsQr" or "existingShowsQr"
    // The key of the device that creates the link. Whose key that is follows from direction, and
    // LinkStatus keeps the two apart as newPublicKey and existingPublicKey.
    std::string publicKey;
    std::optional<std::string> deviceName; // only with "newShowsQr"
    std::optional<std::string> platform; // only with "newShowsQr"

    bool operator==(const CreateLinkRequest &) const = default;
    static constexpr std::string_view kName = "CreateLinkRequest";
    static constexpr auto kFields = std::tuple {
        field<&CreateLinkRequest::direction>("direction", Required),
        field<&CreateLinkRequest::publicKey>("publicKey", Required),
        field<&CreateLinkRequest::deviceName>("deviceName", Optional),
        field<&CreateLinkRequest::platform>("platform", Optional),
    };
};

// Sent by the new device when it joins a link it did not create. Unlike in CreateLinkRequest, name
// and platform are required, since the joining side is the one to be described.
struct JoinLinkRequest
{
    std::string publicKey;
    std::string deviceName;
    std::string platform;

    bool operator==(const JoinLinkRequest &) const = default;
    static constexpr std::string_view kName = "JoinLinkRequest";
    static constexpr auto kFields = std::tuple {
        field<&JoinLinkRequest::publicKey>("publicKey", Required),
        field<&JoinLinkRequest::deviceName>("deviceName", Required),
        field<&JoinLinkRequest::platform>("platform", Required),
    };
};

// The existing device's consent. The payload is what the new device is waiting for, and LinkStatus
// has a member of the same name in which it comes back.
struct ApproveLinkRequest
{
    std::string payload; // the sealed hand-over for the new device

    bool operator==(const ApproveLinkRequest &) const = default;
    static constexpr std::string_view kName = "ApproveLinkRequest";
    static constexpr auto kFields = std::tuple {
        field<&ApproveLinkRequest::payload>("payload", Required),
    };
};

struct CompleteLinkRequest
{
    // The digest of the new device's secret: what the server will know the device by.
    std::string secretHash;
    // Given again at completion, although creating or joining may already have named the device.
    // Nothing in the record makes the two agree.
    std::string deviceName;
    std::string platform;
    // An optional and not a 0 for "none", so leaving the version out and sending 0 stay different.
    std::optional<std::int64_t> pinProtocolVersion;

    bool operator==(const CompleteLinkRequest &) const = default;
    static constexpr std::string_view kName = "CompleteLinkRequest";
    // Keep the Secret mark on secretHash: although it is a digest, it is what the server knows the
    // device by.
    static constexpr auto kFields = std::tuple {
        field<&CompleteLinkRequest::secretHash>("secretHash", Required, Secret),
        field<&CompleteLinkRequest::deviceName>("deviceName", Required),
        field<&CompleteLinkRequest::platform>("platform", Required),
        field<&CompleteLinkRequest::pinProtocolVersion>("pinProtocolVersion", Optional),
    };
};

// Registered for completeness; no operation of this client sends it.
struct ClaimLinkRequest
{
    // Just the key: name and platform, which JoinLinkRequest requires, have no place here.
    std::string publicKey;

    bool operator==(const ClaimLinkRequest &) const = default;
    static constexpr std::string_view kName = "ClaimLinkRequest";
    static constexpr auto kFields = std::tuple {
        field<&ClaimLinkRequest::publicKey>("publicKey", Required),
    };
};

// A link as the server reports it at one moment. The members for the two devices fill up as the
// steps are taken, so check them for a value even when the state suggests that they are there.
struct LinkStatus
{
    std::string id;
    std::string direction;
    // The client acts on "joined", "approved" and "completed"; anything else means waiting.
    std::string state;
    // A link created with "existingShowsQr" starts out with the existing device's key; the new
    // device's key comes with its JoinLinkRequest, and until then this is null.
    std::optional<std::string> newPublicKey;
    std::optional<std::string> existingPublicKey;
    std::optional<std::string> newDeviceName;
    std::optional<std::string> newPlatform;
    // Null until an approval has brought the sealed hand-over.
    std::optional<std::string> payload;
    // Required in every state, so a waiting client can stop asking at this time without having to
    // be told.
    core::UtcTime expiresAt;

    bool operator==(const LinkStatus &) const = default;
    static constexpr std::string_view kName = "LinkStatus";
    static constexpr auto kFields = std::tuple {
        field<&LinkStatus::id>("id", Required),
        field<&LinkStatus::direction>("direction", Required),
        field<&LinkStatus::state>("state", Required),
        field<&LinkStatus::newPublicKey>("newPublicKey", Nullable),
        field<&LinkStatus::existingPublicKey>("existingPublicKey", Nullable),
        field<&LinkStatus::newDeviceName>("newDeviceName", Nullable),
        field<&LinkStatus::newPlatform>("newPlatform", Nullable),
        field<&LinkStatus::payload>("payload", Nullable),
        field<&LinkStatus::expiresAt>("expiresAt", Required),
    };
};

// Reasons for refusing a link operation. The flags start as false and not as empty, so compare
// them with true; an optional that holds false passes a plain condition.
struct LinkErrors
{
    std::optional<bool> invalidLink = false;
    std::optional<bool> notFound = false;
    std::optional<bool> invalidState = false;
    std::optional<bool> expired = false;
    std::optional<bool> limitReached = false;
    std::optional<bool> secretTaken = false;
    std::optional<bool> protectionRequired = false;

    bool operator==(const LinkErrors &) const = default;
    static constexpr std::string_view kName = "LinkErrors";
    static constexpr auto kFields = std::tuple {
        field<&LinkErrors::invalidLink>("invalidLink", Optional),
        field<&LinkErrors::notFound>("notFound", Optional),
        field<&LinkErrors::invalidState>("invalidState", Optional),
        field<&LinkErrors::expired>("expired", Optional),
        field<&LinkErrors::limitReached>("limitReached", Optional),
        field<&LinkErrors::secretTaken>("secretTaken", Optional),
        field<&LinkErrors::protectionRequired>("protectionRequired", Optional),
    };
};

// The answer of every link operation.
struct LinkResponse
{
    // Optional and not Nullable, so an answer without a link may lack the key instead of writing
    // null.
    std::optional<LinkStatus> link;
    // What the new device sends as "X-Link-Secret" from then on.
    std::optional<std::string> pollSecret;
    // Empty in a new answer. Being an optional of optionals, it needs two checks: first that there
    // is a record, then that a flag in it is true.
    std::optional<LinkErrors> errors;
    bool ok = false;

    bool operator==(const LinkResponse &) const = default;
    static constexpr std::string_view kName = "LinkResponse";
    // This record answers every link operation, and pollSecret is Optional in it. A client that
    // has received one must keep it and not overwrite it with the empty value of a later answer.
    static constexpr auto kFields = std::tuple {
        field<&LinkResponse::link>("link", Optional),
        field<&LinkResponse::pollSecret>("pollSecret", Optional, Secret),
        field<&LinkResponse::errors>("errors", Optional),
        field<&LinkResponse::ok>("ok", Required),
    };
};

using CreateLinkRequestBuilder = Builder<CreateLinkRequest>;
using JoinLinkRequestBuilder = Builder<JoinLinkRequest>;
using ApproveLinkRequestBuilder = Builder<ApproveLinkRequest>;
using CompleteLinkRequestBuilder = Builder<CompleteLinkRequest>;
using ClaimLinkRequestBuilder = Builder<ClaimLinkRequest>;
using LinkStatusBuilder = Builder<LinkStatus>;
using LinkErrorsBuilder = Builder<LinkErrors>;
using LinkResponseBuilder = Builder<LinkResponse>;

} // namespace api
