/*
 * Decides whether a service chat answer may be used: a check returns normally or throws
 * ServiceChatAnswerRefused with a code for the rule that failed. The answer checks first require
 * an answer that is ok, then pass its contents down to the summary and card checks, so one bad
 * card refuses its whole page. They keep no state and leave the answer unchanged.
 */
#include "api/model/service_chat_checks.h"

#include "api/model/chats_checks.h"

namespace api {

// The user's text is the same for each refusal; only the code tells them apart.
ServiceChatAnswerRefused::ServiceChatAnswerRefused(std::string code)
    : core::Failure(
        "Не удалось загрузить служебный чат. Проверьте связь и повторите попытку.", std::move(code))
{ }

void checkServiceCard(const ServiceCard &card)
{
    // The limits are inclusive: a type of 40 units passes and one of 41 is refused.
    if (card.sequence < 1 || utf16Length(card.type) > kMaxServiceCardType
        || utf16Length(card.deviceName) > kMaxServiceDeviceName)
        throw ServiceChatAnswerRefused("invalidServiceCard");
}

void checkServiceSummary(const ServiceChatSummary &summary)
{
    if (summary.unreadCount < 0 || summary.latestSequence < 0 || summary.deletedThroughSequence < 0)
        throw ServiceChatAnswerRefused("invalidServiceSummary");
    // A missing latest card is valid.
    if (summary.latest)
        checkServiceCard(*summary.latest);
}

ServiceChatSummary checkServiceChatAnswer(const std::optional<ServiceChatResponse> &answer)
{
    if (!answer || !answer->ok || !answer->chat)
        throw ServiceChatAnswerRefused("serviceChatRefused");
    checkServiceSummary(*answer->chat);
    return *answer->chat;
}

ServiceChatPage checkServiceChatPageAnswer(const std::optional<ServiceChatPageResponse> &answer)
{
    if (!answer || !answer->ok || !answer->page)
        throw ServiceChatAnswerRefused("serviceChatRefused");
    const auto &page = *answer->page;
    // Tested before the loop, so an oversized page is refused without walking its cards.
    if (page.events.size() > kMaxServiceCardsPerPage || page.next < 0 || page.through < 0)
        throw ServiceChatAnswerRefused("invalidServicePage");
    for (const auto &card : page.events)
        checkServiceCard(card);
    checkServiceSummary(page.summary);
    return page;
}

std::optional<ServiceNotice> checkServiceNoticeAnswer(
    const std::optional<ServiceNoticeResponse> &answer)
{
    if (!answer || !answer->ok)
        throw ServiceChatAnswerRefused("serviceChatRefused");
    // An ok answer without a notice is no failure; it comes back as an empty optional.
    if (answer->notice && (answer->notice->through < 1 || answer->notice->count < 1))
        throw ServiceChatAnswerRefused("invalidServiceNotice");
    return answer->notice;
}

void checkServiceAckAnswer(const std::optional<ServiceNoticeResponse> &answer)
{
    // A notice in the answer is neither checked nor returned.
    if (!answer || !answer->ok)
        throw ServiceChatAnswerRefused("serviceChatRefused");
}

} // namespace api
