// Profile request keys: the public key other users seal contact-request greetings to.
// RequestProfileKey also travels inside contact requests.
#pragma once

#include "api/model/field.h"

#include <cstdint>
#include <optional>
#include <string>

namespace api {

// All three members are plain values, so they are written in table order whether filled or not.
// The key texts are checked only for being JSON strings.
struct RequestProfileKey
{
    std::string keyId;
    std::string publicKey;
    // 0 is just the starting value and is written like any other number, so writing does not catch
    // a version that was never filled in.
    std::int64_t protocolVersion = 0;

    bool operator==(const RequestProfileKey &) const = default;
    static constexpr std::string_view kName = "RequestProfileKey";
    static constexpr auto kFields = std::tuple {
        field<&RequestProfileKey::keyId>("keyId", Required),
        field<&RequestProfileKey::publicKey>("publicKey", Required),
        field<&RequestProfileKey::protocolVersion>("protocolVersion", Required),
    };
};

// Repeats the members of RequestProfileKey flat, without a nested key object, so a member added
// there does not appear here by itself. An empty expectedCurrentKeyId leaves its key out of the
// JSON; it is not sent as null.
struct PublishProfileRequestKeyRequest
{
    std::string keyId;
    std::string publicKey;
    std::int64_t protocolVersion = 0;
    // The key the server must still hold as current (the one this replaces); left out when none.
    std::optional<std::string> expectedCurrentKeyId;

    bool operator==(const PublishProfileRequestKeyRequest &) const = default;
    static constexpr std::string_view kName = "PublishProfileRequestKeyRequest";
    static constexpr auto kFields = std::tuple {
        field<&PublishProfileRequestKeyRequest::keyId>("keyId", Required),
        field<&PublishProfileRequestKeyRequest::publicKey>("publicKey", Required),
        field<&PublishProfileRequestKeyRequest::protocolVersion>("protocolVersion", Required),
        field<&PublishProfileRequestKeyRequest::expectedCurrentKeyId>(
            "expectedCurrentKeyId", Optional),
    };
};

// One flag record for fetching, publishing and revoking.
struct ProfileRequestKeyErrors
{
    // The flags start as false, so setting one still writes the other two: with keyConflict true
    // the JSON is {"invalidKey":false,"keyConflict":true,"keyUnavailable":false}.
    std::optional<bool> invalidKey = false;
    std::optional<bool> keyConflict = false;
    std::optional<bool> keyUnavailable = false;

    bool operator==(const ProfileRequestKeyErrors &) const = default;
    static constexpr std::string_view kName = "ProfileRequestKeyErrors";
    static constexpr auto kFields = std::tuple {
        field<&ProfileRequestKeyErrors::invalidKey>("invalidKey", Optional),
        field<&ProfileRequestKeyErrors::keyConflict>("keyConflict", Optional),
        field<&ProfileRequestKeyErrors::keyUnavailable>("keyUnavailable", Optional),
    };
};

// The answer of fetching and of publishing a key.
struct ProfileRequestKeyResponse
{
    std::optional<RequestProfileKey> key; // null when the account has none
    // Left out of the JSON when empty, unlike `key`, which is then written as null. With nothing
    // set the record writes {"key":null,"ok":false}.
    std::optional<ProfileRequestKeyErrors> errors;
    bool ok = false;

    bool operator==(const ProfileRequestKeyResponse &) const = default;
    static constexpr std::string_view kName = "ProfileRequestKeyResponse";
    static constexpr auto kFields = std::tuple {
        field<&ProfileRequestKeyResponse::key>("key", Nullable),
        field<&ProfileRequestKeyResponse::errors>("errors", Optional),
        field<&ProfileRequestKeyResponse::ok>("ok", Required),
    };
};

// Has no `key` member, so a "key" in the answer is unknown to the reader and is dropped. It shares
// its flag record with ProfileRequestKeyResponse, so a flag added there shows up in both answers.
struct RevokeProfileRequestKeyResponse
{
    std::optional<ProfileRequestKeyErrors> errors;
    bool ok = false;

    bool operator==(const RevokeProfileRequestKeyResponse &) const = default;
    static constexpr std::string_view kName = "RevokeProfileRequestKeyResponse";
    static constexpr auto kFields = std::tuple {
        field<&RevokeProfileRequestKeyResponse::errors>("errors", Optional),
        field<&RevokeProfileRequestKeyResponse::ok>("ok", Required),
    };
};

using RequestProfileKeyBuilder = Builder<RequestProfileKey>;
using PublishProfileRequestKeyRequestBuilder = Builder<PublishProfileRequestKeyRequest>;
using ProfileRequestKeyErrorsBuilder = Builder<ProfileRequestKeyErrors>;
using ProfileRequestKeyResponseBuilder = Builder<ProfileRequestKeyResponse>;
using RevokeProfileRequestKeyResponseBuilder = Builder<RevokeProfileRequestKeyResponse>;

} // namespace api
