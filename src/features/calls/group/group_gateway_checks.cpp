/*
 * Guards the border between the server's answers and the group call logic. It builds the
 * authorization header, turns HTTP failures into a CallFailure with a ready text and a kind, and
 * copies a server state into a GroupRoomInfo. parseRoom() is all or nothing: one bad id or an
 * oversized list throws, and no partly filled room gets out. Ids keep the letter case the server
 * used, so code that compares them has to allow for both.
 */
#include "features/calls/group/group_gateway_checks.h"

#include "api/model/group_calls_state.h"
#include "core/id/uuid.h"
#include "core/network/http_types.h"

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcCalls)

namespace calls::group_gateway {
namespace {

// A roster holds at most 32 participants and moves through at most 29 additions; a longer list
// is not a call this client can be in.
constexpr std::size_t kMaxMembers = 32;
// These limits equal kMaxParticipants and kMaxRevision of GroupCallRoster and must move with them,
// or this check would refuse calls the roster allows.
constexpr std::size_t kMaxUpdates = 29;

// An absent id passes; one that is present must be valid.
bool optionalId(const std::optional<std::string> &text)
{
    return !text || wellFormedId(*text);
}

} // namespace

api::CallOptions authorized(const accounts::DeviceSecret &secret)
{
    api::CallOptions options;
    options.headers.set("Authorization", QByteArray::fromStdString(secret.bearer()));
    return options;
}

CallFailure fromHttp(const core::HttpFailure &failure)
{
    using Kind = core::HttpFailureKind;
    // The technical reason goes only to the log, while the returned failure carries a fixed text
    // for the user.
    qCInfo(lcCalls) << "a group call request failed:" << failure.what();
    const auto &response = failure.response();
    // The status is read only when a response is really there; a BadResponse without one ends as
    // offline below.
    if (failure.kind() == Kind::BadResponse && response) {
        const int status = response->status;
        if (status == 429)
            return CallFailure(
                "Слишком много запросов. Подождите минуту.", CallFailureKind::throttled);
        if (status == 400)
            return CallFailure("Сервер отклонил параметры звонка.", CallFailureKind::refused);
        if (status == 401)
            return CallFailure("Сервер не подтвердил аккаунт.", CallFailureKind::refused);
        if (status == 403)
            return CallFailure(
                "Сервер запретил это действие со звонком.", CallFailureKind::refused);
        if (status == 404)
            return CallFailure("Это действие недоступно на сервере.", CallFailureKind::refused);
        // A server that fails or times out now may answer in a moment; a refusal (or a
        // redirect, which this client never follows) will not change by waiting.
        if (status >= 300 && status < 500 && status != 408)
            return CallFailure("Сервер отклонил запрос звонка.", CallFailureKind::refused);
    }
    // An answer did not necessarily fail to arrive in these cases, so they are not reported as a
    // lost connection.
    if (failure.kind() == Kind::AnswerTooLarge || failure.kind() == Kind::Other)
        return malformedAnswer();
    // Statuses 408 and 503 pass every test above and end here, whereas 302 and 409 were already
    // returned as refused.
    return CallFailure("Нет связи с сервером.", CallFailureKind::offline);
}

CallFailure malformedAnswer()
{
    return CallFailure("Сервер прислал неверный ответ о звонке.");
}

bool wellFormedId(std::string_view text)
{
    return core::isValidUuidText(text);
}

GroupRoomInfo parseRoom(const api::GroupCallState &state)
{
    // The sizes are checked before anything is reserved or copied: 33 members or 30 updates refuse
    // the whole state.
    if (!wellFormedId(state.groupId) || !wellFormedId(state.hostId) || !optionalId(state.inviterId)
        || !optionalId(state.invitationId) || state.members.size() > kMaxMembers
        || (state.updates && state.updates->size() > kMaxUpdates))
        throw malformedAnswer();
    GroupRoomInfo room;
    room.groupId = state.groupId;
    room.hostId = state.hostId;
    room.invitation = state.invitation;
    room.members.reserve(state.members.size());
    for (const auto &member : state.members) {
        // Device ids and nonces are judged by the media epoch, which names what was wrong.
        if (!wellFormedId(member.accountId))
            throw malformedAnswer();
        room.members.push_back(
            {member.accountId, member.status, member.deviceId, member.mediaNonce});
    }
    // An absent revision becomes 0, the revision of a roster before its first addition.
    room.revision = state.revision.value_or(0);
    room.inviterId = state.inviterId;
    room.invitationId = state.invitationId;
    room.invitationRevision = state.invitationRevision.value_or(0);
    if (state.updates) {
        room.updates.reserve(state.updates->size());
        // Updates keep the server's order. Only their ids are checked here; the revision and the
        // sealed offer are passed on as received.
        for (const auto &update : *state.updates) {
            if (!wellFormedId(update.updateId) || !wellFormedId(update.inviterId)
                || !wellFormedId(update.peerId))
                throw malformedAnswer();
            room.updates.push_back(
                {update.updateId, update.revision, update.inviterId, update.peerId, update.offer});
        }
    }
    room.mediaEpoch = state.mediaEpoch.value_or(0);
    return room;
}

} // namespace calls::group_gateway
