// The media unit (/api/v1/calls/sfu/...): whether it can serve a call, moving a one-to-one call
// onto it, and a device's media session in a group call with its sealed sender keys. The sealed
// key boxes are made and opened by the group calls; these records carry them unchanged.
#pragma once

#include "api/model/field.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace api {

struct SfuCapabilitiesRequest
{
    bool supported = false; // this device can encrypt media frames end to end
    std::vector<std::string> peers; // empty when the device asks only for itself

    bool operator==(const SfuCapabilitiesRequest &) const = default;
    static constexpr std::string_view kName = "SfuCapabilitiesRequest";
    static constexpr auto kFields = std::tuple {
        field<&SfuCapabilitiesRequest::supported>("supported", Required),
        field<&SfuCapabilitiesRequest::peers>("peers", Required),
    };
};

struct SfuCapabilitiesResponse
{
    bool available = false;
    std::vector<std::string> compatiblePeers;
    bool ok = false;

    bool operator==(const SfuCapabilitiesResponse &) const = default;
    static constexpr std::string_view kName = "SfuCapabilitiesResponse";
    static constexpr auto kFields = std::tuple {
        field<&SfuCapabilitiesResponse::available>("available", Required),
        field<&SfuCapabilitiesResponse::compatiblePeers>("compatiblePeers", Required),
        field<&SfuCapabilitiesResponse::ok>("ok", Required),
    };
};

struct SfuPersonalRequest
{
    bool video = false; // the call being moved carries video now

    bool operator==(const SfuPersonalRequest &) const = default;
    static constexpr std::string_view kName = "SfuPersonalRequest";
    static constexpr auto kFields = std::tuple {
        field<&SfuPersonalRequest::video>("video", Required),
    };
};

struct SfuPrepareRequest
{
    std::string nonce; // this run's media nonce, a fresh UUID per run

    bool operator==(const SfuPrepareRequest &) const = default;
    static constexpr std::string_view kName = "SfuPrepareRequest";
    static constexpr auto kFields = std::tuple {
        field<&SfuPrepareRequest::nonce>("nonce", Required),
    };
};

// This device's sender key of one epoch, sealed for one member.
struct SfuKeyEnvelope
{
    std::string messageId;
    std::string peerId;
    std::string ciphertext;

    bool operator==(const SfuKeyEnvelope &) const = default;
    static constexpr std::string_view kName = "SfuKeyEnvelope";
    static constexpr auto kFields = std::tuple {
        field<&SfuKeyEnvelope::messageId>("messageId", Required),
        field<&SfuKeyEnvelope::peerId>("peerId", Required),
        field<&SfuKeyEnvelope::ciphertext>("ciphertext", Required),
    };
};

struct SfuKeysRequest
{
    std::int64_t epoch = 0;
    std::vector<SfuKeyEnvelope> envelopes;

    bool operator==(const SfuKeysRequest &) const = default;
    static constexpr std::string_view kName = "SfuKeysRequest";
    static constexpr auto kFields = std::tuple {
        field<&SfuKeysRequest::epoch>("epoch", Required),
        field<&SfuKeysRequest::envelopes>("envelopes", Required),
    };
};

struct SfuReadyRequest
{
    std::int64_t epoch = 0; // the epoch whose keys this device has installed

    bool operator==(const SfuReadyRequest &) const = default;
    static constexpr std::string_view kName = "SfuReadyRequest";
    static constexpr auto kFields = std::tuple {
        field<&SfuReadyRequest::epoch>("epoch", Required),
    };
};

// A sender key another member sealed for this device.
struct SfuIncomingKey
{
    std::string messageId;
    std::string senderId;
    std::string ciphertext;

    bool operator==(const SfuIncomingKey &) const = default;
    static constexpr std::string_view kName = "SfuIncomingKey";
    static constexpr auto kFields = std::tuple {
        field<&SfuIncomingKey::messageId>("messageId", Required),
        field<&SfuIncomingKey::senderId>("senderId", Required),
        field<&SfuIncomingKey::ciphertext>("ciphertext", Required),
    };
};

// The session ticket: where the media unit is, the token that opens it, and the keys waiting.
struct SfuSession
{
    std::string url;
    std::string token;
    std::string room;
    std::int64_t epoch = 0;
    std::vector<SfuIncomingKey> keys;
    std::optional<bool> ready = false;

    bool operator==(const SfuSession &) const = default;
    static constexpr std::string_view kName = "SfuSession";
    static constexpr auto kFields = std::tuple {
        field<&SfuSession::url>("url", Required),
        field<&SfuSession::token>("token", Required, Secret),
        field<&SfuSession::room>("room", Required),
        field<&SfuSession::epoch>("epoch", Required),
        field<&SfuSession::keys>("keys", Required),
        field<&SfuSession::ready>("ready", Optional),
    };
};

struct SfuSessionResponse
{
    std::optional<SfuSession> session;
    std::optional<bool> conflict = false;
    std::optional<bool> unavailable = false;
    bool ok = false;

    bool operator==(const SfuSessionResponse &) const = default;
    static constexpr std::string_view kName = "SfuSessionResponse";
    static constexpr auto kFields = std::tuple {
        field<&SfuSessionResponse::session>("session", Optional),
        field<&SfuSessionResponse::conflict>("conflict", Optional),
        field<&SfuSessionResponse::unavailable>("unavailable", Optional),
        field<&SfuSessionResponse::ok>("ok", Required),
    };
};

using SfuCapabilitiesRequestBuilder = Builder<SfuCapabilitiesRequest>;
using SfuCapabilitiesResponseBuilder = Builder<SfuCapabilitiesResponse>;
using SfuPersonalRequestBuilder = Builder<SfuPersonalRequest>;
using SfuPrepareRequestBuilder = Builder<SfuPrepareRequest>;
using SfuKeyEnvelopeBuilder = Builder<SfuKeyEnvelope>;
using SfuKeysRequestBuilder = Builder<SfuKeysRequest>;
using SfuReadyRequestBuilder = Builder<SfuReadyRequest>;
using SfuIncomingKeyBuilder = Builder<SfuIncomingKey>;
using SfuSessionBuilder = Builder<SfuSession>;
using SfuSessionResponseBuilder = Builder<SfuSessionResponse>;

} // namespace api
