/*
 * Hands each record type of the history area to the serializer registry: keys, chat states,
 * encrypted records, pages and deletions. The types reach the registry as template arguments
 * alone, so no record object is built here and nothing is kept between calls.
 */
#include "api/model/history_chat_state.h"
#include "api/model/history_key.h"
#include "api/model/history_record.h"
#include "api/model/record_areas.h"
#include "api/serializer_registry.h"

namespace api {

// Response, page and error types have entries beside the records they belong with; a new type
// needs its own line too.
void registerHistoryRecords(SerializerRegistry &registry)
{
    registry.add<HistoryKey>();
    registry.add<HistoryKeyErrors>();
    registry.add<HistoryKeyResponse>();
    registry.add<DestroyHistoryResponse>();
    registry.add<EncryptedChatState>();
    registry.add<PutChatStateRequest>();
    registry.add<ChatStateErrors>();
    registry.add<ChatStateResponse>();
    registry.add<ChatStatesPage>();
    registry.add<ChatStatesPageResponse>();
    registry.add<EncryptedHistoryRecord>();
    registry.add<PutHistoryRecordRequest>();
    registry.add<PutHistoryRecordResponse>();
    registry.add<PutHistoryRecordErrors>();
    registry.add<GetHistoryRecordResponse>();
    registry.add<GetHistoryRecordErrors>();
    registry.add<DeleteHistoryRecordResponse>();
    registry.add<HistoryPage>();
    registry.add<HistoryPageResponse>();
    registry.add<HistoryPageErrors>();
    registry.add<HistoryDeletionItem>();
    registry.add<HistoryDeletionsPage>();
    registry.add<HistoryDeletionsResponse>();
}

} // namespace api
