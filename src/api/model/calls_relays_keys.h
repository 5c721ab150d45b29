// A call's relay (ICE) servers (POST /api/v1/calls/{callId}/ice-servers) and the pairwise
// call-key certificates (PUT and GET /api/v1/calls/keys/{peerId}). Relay credentials arrive per
// call and are never kept; the text form hides them.
#pragma once

#include "api/model/field.h"

#include <optional>
#include <string>
#include <vector>

namespace api {

struct IceServersRequest
{
    std::optional<std::string> peerId; // set by the calling side only

    bool operator==(const IceServersRequest &) const = default;
    static constexpr std::string_view kName = "IceServersRequest";
    static constexpr auto kFields = std::tuple {
        field<&IceServersRequest::peerId>("peerId", Optional),
    };
};

struct IceServer
{
    std::vector<std::string> urls;
    std::string username;
    std::string credential;

    bool operator==(const IceServer &) const = default;
    static constexpr std::string_view kName = "IceServer";
    static constexpr auto kFields = std::tuple {
        field<&IceServer::urls>("urls", Required),
        field<&IceServer::username>("username", Required),
        field<&IceServer::credential>("credential", Required, Secret),
    };
};

struct IceServersErrors
{
    std::optional<bool> mutualContactsRequired = false;
    std::optional<bool> busy = false;
    std::optional<bool> notFound = false;

    bool operator==(const IceServersErrors &) const = default;
    static constexpr std::string_view kName = "IceServersErrors";
    static constexpr auto kFields = std::tuple {
        field<&IceServersErrors::mutualContactsRequired>("mutualContactsRequired", Optional),
        field<&IceServersErrors::busy>("busy", Optional),
        field<&IceServersErrors::notFound>("notFound", Optional),
    };
};

struct IceServersResponse
{
    std::vector<IceServer> iceServers;
    std::optional<IceServersErrors> errors;
    bool ok = false;

    bool operator==(const IceServersResponse &) const = default;
    static constexpr std::string_view kName = "IceServersResponse";
    static constexpr auto kFields = std::tuple {
        field<&IceServersResponse::iceServers>("iceServers", Required),
        field<&IceServersResponse::errors>("errors", Optional),
        field<&IceServersResponse::ok>("ok", Required),
    };
};

struct PublishCallKeyRequest
{
    std::string certificate; // this account's call-key certificate for the peer in the path

    bool operator==(const PublishCallKeyRequest &) const = default;
    static constexpr std::string_view kName = "PublishCallKeyRequest";
    static constexpr auto kFields = std::tuple {
        field<&PublishCallKeyRequest::certificate>("certificate", Required),
    };
};

struct CallKeyErrors
{
    std::optional<bool> invalidKey = false;
    std::optional<bool> mutualContactsRequired = false;
    std::optional<bool> keyUnavailable = false;

    bool operator==(const CallKeyErrors &) const = default;
    static constexpr std::string_view kName = "CallKeyErrors";
    static constexpr auto kFields = std::tuple {
        field<&CallKeyErrors::invalidKey>("invalidKey", Optional),
        field<&CallKeyErrors::mutualContactsRequired>("mutualContactsRequired", Optional),
        field<&CallKeyErrors::keyUnavailable>("keyUnavailable", Optional),
    };
};

// The answer of publishing and of fetching: after a publish the certificate the server now
// holds, after a fetch the peer's certificate for this account (absent: the peer has none).
struct CallKeyResponse
{
    std::optional<std::string> certificate;
    std::optional<CallKeyErrors> errors;
    bool ok = false;

    bool operator==(const CallKeyResponse &) const = default;
    static constexpr std::string_view kName = "CallKeyResponse";
    static constexpr auto kFields = std::tuple {
        field<&CallKeyResponse::certificate>("certificate", Optional),
        field<&CallKeyResponse::errors>("errors", Optional),
        field<&CallKeyResponse::ok>("ok", Required),
    };
};

using IceServersRequestBuilder = Builder<IceServersRequest>;
using IceServerBuilder = Builder<IceServer>;
using IceServersErrorsBuilder = Builder<IceServersErrors>;
using IceServersResponseBuilder = Builder<IceServersResponse>;
using PublishCallKeyRequestBuilder = Builder<PublishCallKeyRequest>;
using CallKeyErrorsBuilder = Builder<CallKeyErrors>;
using CallKeyResponseBuilder = Builder<CallKeyResponse>;

} // namespace api
