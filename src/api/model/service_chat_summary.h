// The service chat's state, its three requests and its pending security notification
// (/api/v1/service-chat/summary, read, clear, notification, notification-ack).
#pragma once

#include "api/model/field.h"
#include "api/model/service_chat_card.h"
#include "core/time/utc_time.h"

#include <cstdint>
#include <optional>
#include <string>

namespace api {

// The service chat as this device sees it; every sequence counts in the account's stream of
// notices.
struct ServiceChatSummary
{
    bool visible = false;
    // checkServiceSummary refuses a negative value here, in latestSequence and in
    // deletedThroughSequence; the other sequences are not range checked there.
    std::int64_t unreadCount = 0;
    // May be 0, although a card's own sequence starts at 1.
    std::int64_t latestSequence = 0;
    std::int64_t liveAfterSequence = 0; // notices up to it predate this device
    std::int64_t deletedThroughSequence = 0;
    std::int64_t readThroughSequence = 0;
    std::int64_t notifiedThroughSequence = 0;
    std::int64_t pendingThroughSequence = 0;
    core::UtcTime serverNow;
    core::UtcTime historyAvailableAt;
    bool historyAvailable = false; // notices up to liveAfterSequence may be shown too
    // A whole card held by value, not a reference into a page. It may be empty; when present it
    // must pass checkServiceCard, or the summary is refused with it.
    std::optional<ServiceCard> latest;

    // serverNow takes part too, so two summaries that differ only in the server's clock are
    // unequal. To find out whether the chat changed, compare the members that matter.
    bool operator==(const ServiceChatSummary &) const = default;
    static constexpr std::string_view kName = "ServiceChatSummary";
    // Seven of the twelve members are 64-bit integers. The table checks catch a missing entry, a
    // repeated key or a repeated member, but not two keys swapped between members of one type, so
    // read key and member together when editing.
    static constexpr auto kFields = std::tuple {
        field<&ServiceChatSummary::visible>("visible", Required),
        field<&ServiceChatSummary::unreadCount>("unreadCount", Required),
        field<&ServiceChatSummary::latestSequence>("latestSequence", Required),
        field<&ServiceChatSummary::liveAfterSequence>("liveAfterSequence", Required),
        field<&ServiceChatSummary::deletedThroughSequence>("deletedThroughSequence", Required),
        field<&ServiceChatSummary::readThroughSequence>("readThroughSequence", Required),
        field<&ServiceChatSummary::notifiedThroughSequence>("notifiedThroughSequence", Required),
        field<&ServiceChatSummary::pendingThroughSequence>("pendingThroughSequence", Required),
        field<&ServiceChatSummary::serverNow>("serverNow", Required),
        field<&ServiceChatSummary::historyAvailableAt>("historyAvailableAt", Required),
        field<&ServiceChatSummary::historyAvailable>("historyAvailable", Required),
        field<&ServiceChatSummary::latest>("latest", Nullable),
    };
};

// Shared by ServiceChatResponse and ServiceChatPageResponse, so a flag added here appears in both
// answers.
struct ServiceChatErrors
{
    // Holds false by default, not empty: read the value, since testing only the optional would
    // take a default flag for a raised one.
    std::optional<bool> authorityRequired = false;
    std::optional<bool> invalidCursor = false;
    std::optional<bool> notFound = false;

    bool operator==(const ServiceChatErrors &) const = default;
    static constexpr std::string_view kName = "ServiceChatErrors";
    static constexpr auto kFields = std::tuple {
        field<&ServiceChatErrors::authorityRequired>("authorityRequired", Optional),
        field<&ServiceChatErrors::invalidCursor>("invalidCursor", Optional),
        field<&ServiceChatErrors::notFound>("notFound", Optional),
    };
};

// The answer of the summary, read and clear operations.
struct ServiceChatResponse
{
    // Must be present in an ok answer: checkServiceChatAnswer refuses one without it, with the
    // same code as an answer that is not ok.
    std::optional<ServiceChatSummary> chat;
    // Not read by checkServiceChatAnswer, so the flags do not reach the failure it throws.
    std::optional<ServiceChatErrors> errors;
    bool ok = false;

    bool operator==(const ServiceChatResponse &) const = default;
    static constexpr std::string_view kName = "ServiceChatResponse";
    static constexpr auto kFields = std::tuple {
        field<&ServiceChatResponse::chat>("chat", Optional),
        field<&ServiceChatResponse::errors>("errors", Optional),
        field<&ServiceChatResponse::ok>("ok", Required),
    };
};

// Has the same shape as ServiceChatAckRequest but is a type of its own, so a read cannot be passed
// where an acknowledgement is expected.
struct ServiceChatReadRequest
{
    // The record sets no bounds on it; whoever fills it answers for the range.
    std::int64_t through = 0;

    bool operator==(const ServiceChatReadRequest &) const = default;
    static constexpr std::string_view kName = "ServiceChatReadRequest";
    static constexpr auto kFields = std::tuple {
        field<&ServiceChatReadRequest::through>("through", Required),
    };
};

// The same id again repeats the same clear.
struct ServiceChatClearRequest
{
    // Keep the id when retrying a clear, and take a fresh one for a new clear, which would
    // otherwise count as a repeat of the old.
    std::string operationId;

    bool operator==(const ServiceChatClearRequest &) const = default;
    static constexpr std::string_view kName = "ServiceChatClearRequest";
    static constexpr auto kFields = std::tuple {
        field<&ServiceChatClearRequest::operationId>("operationId", Required),
    };
};

// Its answer is a ServiceNoticeResponse, of which checkServiceAckAnswer looks only at ok.
struct ServiceChatAckRequest
{
    std::int64_t through = 0;

    bool operator==(const ServiceChatAckRequest &) const = default;
    static constexpr std::string_view kName = "ServiceChatAckRequest";
    static constexpr auto kFields = std::tuple {
        field<&ServiceChatAckRequest::through>("through", Required),
    };
};

// The one pending security notification.
struct ServiceNotice
{
    // The default 0 does not pass checkServiceNoticeAnswer, which wants 1 or more here and in
    // count. A notice left at its defaults is therefore refused, not taken for none pending.
    std::int64_t through = 0;
    // Not measured by the notice check, unlike the type of a ServiceCard, which is limited to 40
    // units.
    std::string type;
    std::int64_t count = 0;

    bool operator==(const ServiceNotice &) const = default;
    static constexpr std::string_view kName = "ServiceNotice";
    static constexpr auto kFields = std::tuple {
        field<&ServiceNotice::through>("through", Required),
        field<&ServiceNotice::type>("type", Required),
        field<&ServiceNotice::count>("count", Required),
    };
};

// Unlike the other service-chat answers, it has no errors member.
struct ServiceNoticeResponse
{
    // Empty in an ok answer means nothing is pending. With ok false the answer is refused before
    // this member is looked at.
    std::optional<ServiceNotice> notice;
    bool ok = false;

    bool operator==(const ServiceNoticeResponse &) const = default;
    static constexpr std::string_view kName = "ServiceNoticeResponse";
    static constexpr auto kFields = std::tuple {
        field<&ServiceNoticeResponse::notice>("notice", Optional),
        field<&ServiceNoticeResponse::ok>("ok", Required),
    };
};

using ServiceChatSummaryBuilder = Builder<ServiceChatSummary>;
using ServiceChatErrorsBuilder = Builder<ServiceChatErrors>;
using ServiceChatResponseBuilder = Builder<ServiceChatResponse>;
using ServiceChatReadRequestBuilder = Builder<ServiceChatReadRequest>;
using ServiceChatClearRequestBuilder = Builder<ServiceChatClearRequest>;
using ServiceChatAckRequestBuilder = Builder<ServiceChatAckRequest>;
using ServiceNoticeBuilder = Builder<ServiceNotice>;
using ServiceNoticeResponseBuilder = Builder<ServiceNoticeResponse>;

} // namespace api
