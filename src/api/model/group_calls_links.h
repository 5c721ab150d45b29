// Links inside a group call: the `links` element of a group call state and the two bodies of
// offering and answering a link. No operation of this client sends the bodies; the records fix
// their JSON forms so that a state carrying links reads.
#pragma once

#include "api/model/field.h"

#include <cstdint>
#include <optional>
#include <string>

namespace api {

struct GroupCallLink
{
    std::string linkId;
    std::string callerId;
    std::string calleeId;
    std::string offer;
    std::optional<std::string> answer; // written as null while there is none
    std::optional<std::int64_t> revision = 0;

    bool operator==(const GroupCallLink &) const = default;
    static constexpr std::string_view kName = "GroupCallLink";
    static constexpr auto kFields = std::tuple {
        field<&GroupCallLink::linkId>("linkId", Required),
        field<&GroupCallLink::callerId>("callerId", Required),
        field<&GroupCallLink::calleeId>("calleeId", Required),
        field<&GroupCallLink::offer>("offer", Required),
        field<&GroupCallLink::answer>("answer", Nullable),
        field<&GroupCallLink::revision>("revision", Optional),
    };
};

struct OfferGroupCallLinkRequest
{
    std::string linkId;
    std::string peerId;
    std::string offer;
    std::optional<std::int64_t> revision = 0;

    bool operator==(const OfferGroupCallLinkRequest &) const = default;
    static constexpr std::string_view kName = "OfferGroupCallLinkRequest";
    static constexpr auto kFields = std::tuple {
        field<&OfferGroupCallLinkRequest::linkId>("linkId", Required),
        field<&OfferGroupCallLinkRequest::peerId>("peerId", Required),
        field<&OfferGroupCallLinkRequest::offer>("offer", Required),
        field<&OfferGroupCallLinkRequest::revision>("revision", Optional),
    };
};

struct AnswerGroupCallLinkRequest
{
    std::string answer;

    bool operator==(const AnswerGroupCallLinkRequest &) const = default;
    static constexpr std::string_view kName = "AnswerGroupCallLinkRequest";
    static constexpr auto kFields = std::tuple {
        field<&AnswerGroupCallLinkRequest::answer>("answer", Required),
    };
};

using GroupCallLinkBuilder = Builder<GroupCallLink>;
using OfferGroupCallLinkRequestBuilder = Builder<OfferGroupCallLinkRequest>;
using AnswerGroupCallLinkRequestBuilder = Builder<AnswerGroupCallLinkRequest>;

} // namespace api
