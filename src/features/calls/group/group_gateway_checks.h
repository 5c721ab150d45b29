#pragma once

// What the group and media-unit gateways share: turning a failed request into a CallFailure of
// the right kind, the one header they send, and the checks of the ids in an answer.

#include "api/operations/call.h"
#include "features/accounts/domain/device_secret.h"
#include "features/calls/domain/call_failure.h"
#include "features/calls/group/group_room_info.h"

#include <string_view>

namespace api {
struct GroupCallState;
}

namespace core {
class HttpFailure;
}

namespace calls::group_gateway {

// Exactly one header: group calls carry no PIN proof or grant.
api::CallOptions authorized(const accounts::DeviceSecret &secret);

CallFailure fromHttp(const core::HttpFailure &failure);

// The whole answer is refused when any part of it is not what this client accepts.
CallFailure malformedAnswer();

// Ids of accounts, groups, updates and key messages: valid ids in either letter case. Kept as
// given: sealed descriptions name them as their sender wrote them.
bool wellFormedId(std::string_view text);

// The state field by field, every id checked and every list bounded; fails with
// malformedAnswer() otherwise.
GroupRoomInfo parseRoom(const api::GroupCallState &state);

} // namespace calls::group_gateway
