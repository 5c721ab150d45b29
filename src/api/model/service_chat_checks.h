// Whole-answer checks of the service chat: an answer is accepted only when it is ok, carries what
// its operation promises, and every card, page and summary in it is within range; otherwise it is
// refused as a whole with the service chat's one failure text.
#pragma once

#include "api/model/service_chat_page.h"
#include "api/model/service_chat_summary.h"
#include "core/failure/failure.h"

#include <cstddef>
#include <optional>

namespace api {

class ServiceChatAnswerRefused : public core::Failure
{
public:
    explicit ServiceChatAnswerRefused(std::string code);
};

inline constexpr std::size_t kMaxServiceCardsPerPage = 50;
inline constexpr std::size_t kMaxServiceCardType = 40; // UTF-16 units
inline constexpr std::size_t kMaxServiceDeviceName = 64; // UTF-16 units

// A card: sequence 1 or more, a type of at most 40 and a device name of at most 64 units.
void checkServiceCard(const ServiceCard &card);
// A summary: unread count, latest and deleted-through sequences not negative, a valid latest card.
void checkServiceSummary(const ServiceChatSummary &summary);

// getServiceChatSummary, readServiceChat and clearServiceChat: the summary of an ok answer.
ServiceChatSummary checkServiceChatAnswer(const std::optional<ServiceChatResponse> &answer);
// listServiceChatChanges and listServiceChatEvents: at most 50 valid cards, next and through not
// negative, a valid summary.
ServiceChatPage checkServiceChatPageAnswer(const std::optional<ServiceChatPageResponse> &answer);
// getServiceChatNotification: the pending notice (through and count 1 or more), or none.
std::optional<ServiceNotice> checkServiceNoticeAnswer(
    const std::optional<ServiceNoticeResponse> &answer);
// acknowledgeServiceChatNotification: an ok answer.
void checkServiceAckAnswer(const std::optional<ServiceNoticeResponse> &answer);

} // namespace api
