#pragma once

// The server's group call rooms as the group call logic sees them: checked value records in
// place of the API records, and a CallFailure with a ready message and a kind for every failed
// request. It carries boxes the roster code sealed; it never sees a key or a plaintext.

#include "core/state/provider.h"
#include "features/calls/group/encrypted_group_payload.h"
#include "features/calls/group/group_room_info.h"

#include <cstdint>
#include <optional>
#include <qcoro/qcorotask.h>
#include <string>
#include <vector>

namespace calls {

// One sealed box for one recipient.
struct GroupEnvelope
{
    std::string accountId;
    EncryptedGroupPayload payload;

    bool operator==(const GroupEnvelope &) const = default;
};

// In the order they were sealed: the server takes an addition's newcomer as the last entry.
using GroupEnvelopes = std::vector<GroupEnvelope>;

// Failures: a request the server refused is a CallFailure of kind `refused` ("Сервер отклонил
// параметры звонка." 400, "Сервер не подтвердил аккаунт." 401, "Сервер запретил это действие со
// звонком." 403, "Это действие недоступно на сервере." 404, "Сервер отклонил запрос звонка." any
// other 4xx), "Слишком много запросов. Подождите минуту." (429) is `throttled`, and only no answer
// or a failing server (5xx) is `offline` with "Нет связи с сервером.". A refusal in the answer's
// flags is `refused` with the flag's own text; an answer that cannot be read, or whose ids are
// not valid ids, fails as a whole ("Сервер прислал неверный ответ о звонке.").
class GroupCallsGateway
{
public:
    virtual ~GroupCallsGateway() = default;

    virtual QCoro::Task<GroupRoomInfo> create(std::string groupId, GroupEnvelopes invitations) = 0;
    // The invitation waiting for this account, or none.
    virtual QCoro::Task<std::optional<GroupRoomInfo>> incoming() = 0;
    virtual QCoro::Task<GroupRoomInfo> state(std::string groupId) = 0;
    virtual QCoro::Task<GroupRoomInfo> join(std::string groupId) = 0;
    virtual QCoro::Task<void> decline(std::string groupId) = 0;
    virtual QCoro::Task<void> leave(std::string groupId) = 0;
    virtual QCoro::Task<GroupRoomInfo> invite(std::string groupId, std::string updateId,
        std::int64_t expectedRevision, std::string peerId, GroupEnvelopes envelopes)
        = 0;
};

// The gateway of the active account on the shared HTTP client, rebuilt when either changes.
// Reading it without an active account fails with CallFailure "Аккаунт недоступен.".
extern const core::state::Provider<GroupCallsGateway> groupCallsGatewayProvider;

} // namespace calls
