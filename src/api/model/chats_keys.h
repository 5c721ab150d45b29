// Fetching and publishing a chat's key bundle (GET and PUT /api/v1/chats/{peerId}/keys).
#pragma once

#include "api/model/chats_key_bundle.h"
#include "api/model/field.h"

#include <optional>
#include <string>

namespace api {

// Reasons why a bundle could not be fetched. Each flag starts as an optional that holds false, not
// as an empty one, so test the value inside: the optional itself converts to true even when the
// flag is false.
struct GetChatKeysErrors
{
    std::optional<bool> mutualContactsRequired = false;
    std::optional<bool> keysRequired = false; // the peer has published no bundle yet

    bool operator==(const GetChatKeysErrors &) const = default;
    static constexpr std::string_view kName = "GetChatKeysErrors";
    static constexpr auto kFields = std::tuple {
        field<&GetChatKeysErrors::mutualContactsRequired>("mutualContactsRequired", Optional),
        field<&GetChatKeysErrors::keysRequired>("keysRequired", Optional),
    };
};

struct GetChatKeysResponse
{
    // Nullable while errors below is Optional: a missing bundle is written as null, whereas errors
    // may be left out of the answer altogether.
    std::optional<ChatKeyBundle> keys;
    std::optional<GetChatKeysErrors> errors;
    // Nothing in the record ties ok to keys, so test keys before dereferencing it, even when ok is
    // true.
    bool ok = false;

    bool operator==(const GetChatKeysResponse &) const = default;
    static constexpr std::string_view kName = "GetChatKeysResponse";
    static constexpr auto kFields = std::tuple {
        field<&GetChatKeysResponse::keys>("keys", Nullable),
        field<&GetChatKeysResponse::errors>("errors", Optional),
        field<&GetChatKeysResponse::ok>("ok", Required),
    };
};

// The body for publishing this account's bundle. Both members are required; the peer is named by
// the path and not by the body.
struct PublishChatKeysRequest
{
    // Sent along with the keys so that the server can tell which consent they belong to;
    // PublishKeysErrors has consentChanged for the case where it no longer matches.
    std::string consentId;
    // Held by value, so a request built without filling it in still carries a bundle, with
    // registrationId 0 and empty key texts.
    ChatKeyBundle keys;

    bool operator==(const PublishChatKeysRequest &) const = default;
    static constexpr std::string_view kName = "PublishChatKeysRequest";
    static constexpr auto kFields = std::tuple {
        field<&PublishChatKeysRequest::consentId>("consentId", Required),
        field<&PublishChatKeysRequest::keys>("keys", Required),
    };
};

// Callers take the first true flag in their own order; the member order is the wire order.
struct PublishKeysErrors
{
    // Holds false from the start. An empty optional and one holding false are unequal under
    // operator==, although both mean that the reason does not apply.
    std::optional<bool> contactRequired = false;
    std::optional<bool> invalidKeys = false;
    std::optional<bool> keyConflict = false; // a bundle is already published; it stays
    std::optional<bool> consentChanged = false;

    bool operator==(const PublishKeysErrors &) const = default;
    static constexpr std::string_view kName = "PublishKeysErrors";
    static constexpr auto kFields = std::tuple {
        field<&PublishKeysErrors::contactRequired>("contactRequired", Optional),
        field<&PublishKeysErrors::invalidKeys>("invalidKeys", Optional),
        field<&PublishKeysErrors::keyConflict>("keyConflict", Optional),
        field<&PublishKeysErrors::consentChanged>("consentChanged", Optional),
    };
};

// Unlike GetChatKeysResponse, this answer returns no bundle, so a publisher learns from it only
// success or the reasons for refusal.
struct PublishKeysResponse
{
    // May be absent even when ok is false, so a caller needs a fallback for a refusal without a
    // reason.
    std::optional<PublishKeysErrors> errors;
    bool ok = false;

    bool operator==(const PublishKeysResponse &) const = default;
    static constexpr std::string_view kName = "PublishKeysResponse";
    static constexpr auto kFields = std::tuple {
        field<&PublishKeysResponse::errors>("errors", Optional),
        field<&PublishKeysResponse::ok>("ok", Required),
    };
};

using GetChatKeysErrorsBuilder = Builder<GetChatKeysErrors>;
using GetChatKeysResponseBuilder = Builder<GetChatKeysResponse>;
using PublishChatKeysRequestBuilder = Builder<PublishChatKeysRequest>;
using PublishKeysErrorsBuilder = Builder<PublishKeysErrors>;
using PublishKeysResponseBuilder = Builder<PublishKeysResponse>;

} // namespace api
