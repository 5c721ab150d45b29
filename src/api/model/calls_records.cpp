/*
 * Enters the record types of the calls area into the registry that the caller passes in by
 * reference. The function runs straight through without branches and keeps no state of its own, so
 * the registry holds its whole effect. Requests, responses, error sets and the records nested
 * inside them are listed one by one, in three groups: one-to-one calls, group calls and the media
 * unit.
 */
#include "api/model/calls.h"
#include "api/model/calls_history.h"
#include "api/model/calls_relays_keys.h"
#include "api/model/group_calls_links.h"
#include "api/model/group_calls_requests.h"
#include "api/model/group_calls_state.h"
#include "api/model/record_areas.h"
#include "api/model/sfu.h"
#include "api/serializer_registry.h"

namespace api {

// One-to-one calls, group calls and the media unit: one area of the server under /api/v1/calls.
void registerCallsRecords(SerializerRegistry &registry)
{
    // The type is given as a template argument and no object is passed, so the header that defines
    // it has to be included above.
    registry.add<StartCallRequest>();
    registry.add<StartCallResponse>();
    registry.add<StartCallErrors>();
    registry.add<IncomingCall>();
    registry.add<IncomingCallResponse>();
    registry.add<AcceptCallRequest>();
    registry.add<AcceptCallResponse>();
    registry.add<AcceptCallErrors>();
    registry.add<EndCallRequest>();
    registry.add<EndCallResponse>();
    registry.add<SendCallFrameRequest>();
    registry.add<CallFrameResponse>();
    registry.add<CallFrameErrors>();
    registry.add<IceServersRequest>();
    registry.add<IceServersResponse>();
    registry.add<IceServersErrors>();
    // Nested records have their own entries: IceServer is an element of IceServersResponse, which
    // is listed before it, so the list does not run from inner to outer types.
    registry.add<IceServer>();
    registry.add<PublishCallKeyRequest>();
    registry.add<CallKeyResponse>();
    registry.add<CallKeyErrors>();
    // The two records nested in the history answers, CallHistoryItem and CallHistorySummary, stand
    // here beside the answers that hold them.
    registry.add<CallHistoryItem>();
    registry.add<CallHistoryResponse>();
    registry.add<CallHistorySummary>();
    registry.add<CallHistoryMetadataResponse>();
    registry.add<ReadCallHistoryRequest>();
    registry.add<ReadCallHistoryResponse>();

    registry.add<CreateGroupCallRequest>();
    registry.add<InviteGroupCallRequest>();
    registry.add<GroupCallInvitation>();
    registry.add<GroupCallResponse>();
    registry.add<GroupCallState>();
    registry.add<GroupCallMember>();
    registry.add<GroupCallRosterUpdate>();
    registry.add<GroupCallErrors>();
    registry.add<GroupCallLink>();
    registry.add<OfferGroupCallLinkRequest>();
    registry.add<AnswerGroupCallLinkRequest>();

    registry.add<SfuCapabilitiesRequest>();
    registry.add<SfuCapabilitiesResponse>();
    registry.add<SfuPersonalRequest>();
    registry.add<SfuPrepareRequest>();
    registry.add<SfuKeysRequest>();
    registry.add<SfuKeyEnvelope>();
    registry.add<SfuReadyRequest>();
    registry.add<SfuSessionResponse>();
    registry.add<SfuSession>();
    registry.add<SfuIncomingKey>();
}

} // namespace api
