// Pages of the service chat: changes after a cursor up to a bound
// (GET /api/v1/service-chat/changes?after=&through=) and older notices
// (GET /api/v1/service-chat/events[?before=]).
#pragma once

#include "api/model/field.h"
#include "api/model/service_chat_card.h"
#include "api/model/service_chat_summary.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace api {

struct ServiceChatPage
{
    // An empty list is valid. checkServiceChatPageAnswer accepts up to 50 cards and does not look
    // at their order.
    std::vector<ServiceCard> events;
    std::int64_t next = 0; // the sequence this page reaches; changes continue after it
    // Zero is accepted here as in next; the answer check refuses only negative values.
    std::int64_t through = 0;
    bool more = false;
    // Checked along with the cards, so a summary out of range refuses the whole page.
    ServiceChatSummary summary;

    bool operator==(const ServiceChatPage &) const = default;
    static constexpr std::string_view kName = "ServiceChatPage";
    // next and through share a type, so swapping their keys would still compile.
    static constexpr auto kFields = std::tuple {
        field<&ServiceChatPage::events>("events", Required),
        field<&ServiceChatPage::next>("next", Required),
        field<&ServiceChatPage::through>("through", Required),
        field<&ServiceChatPage::more>("more", Required),
        field<&ServiceChatPage::summary>("summary", Required),
    };
};

// The default state, with no page and ok false, is refused by checkServiceChatPageAnswer. That
// check needs both ok and a page, and it does not read errors.
struct ServiceChatPageResponse
{
    std::optional<ServiceChatPage> page;
    std::optional<ServiceChatErrors> errors;
    bool ok = false;

    bool operator==(const ServiceChatPageResponse &) const = default;
    static constexpr std::string_view kName = "ServiceChatPageResponse";
    static constexpr auto kFields = std::tuple {
        field<&ServiceChatPageResponse::page>("page", Optional),
        field<&ServiceChatPageResponse::errors>("errors", Optional),
        field<&ServiceChatPageResponse::ok>("ok", Required),
    };
};

using ServiceChatPageBuilder = Builder<ServiceChatPage>;
using ServiceChatPageResponseBuilder = Builder<ServiceChatPageResponse>;

} // namespace api
