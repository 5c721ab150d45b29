/*
 * Adds the service chat's records to the caller's registry, the nested ones such as cards, notices
 * and errors as well as whole requests and answers, so a new record of this area belongs in the
 * same list.
 */
#include "api/model/record_areas.h"
#include "api/model/service_chat_card.h"
#include "api/model/service_chat_page.h"
#include "api/model/service_chat_summary.h"
#include "api/serializer_registry.h"

namespace api {

void registerServiceChatRecords(SerializerRegistry &registry)
{
    registry.add<ServiceChatSummary>();
    registry.add<ServiceChatResponse>();
    registry.add<ServiceChatErrors>();
    registry.add<ServiceChatReadRequest>();
    registry.add<ServiceChatClearRequest>();
    registry.add<ServiceChatAckRequest>();
    registry.add<ServiceNoticeResponse>();
    registry.add<ServiceNotice>();
    registry.add<ServiceCard>();
    registry.add<ServiceChatPage>();
    registry.add<ServiceChatPageResponse>();
}

} // namespace api
