/*
 * Sends the group call requests and turns each answer into a checked room or a CallFailure. Every
 * operation takes the same path: authorized() builds the options from the device secret, mapped()
 * awaits the request and converts HTTP failures, and checked() or roomOf() then judges the
 * answer's own flags. An HTTP success is therefore not yet an accepted request. The provider at
 * the end binds all this to the active account and the shared client.
 */
#include "features/calls/group/group_calls_api.h"

#include "api/operations/group_calls_api.h"
#include "api/serializer_registry.h"
#include "core/network/http_client_provider.h"
#include "core/network/http_types.h"
#include "core/state/container.h"
#include "features/accounts/application/account_providers.h"
#include "features/calls/domain/call_failure.h"
#include "features/calls/group/group_gateway_checks.h"

namespace calls {
namespace {

using group_gateway::authorized;

const char *const kEnded = "Групповой звонок завершён.";

using Answer = api::Response<api::GroupCallResponse>;

// Every operation runs through here, so a failed request is always a CallFailure of its kind.
QCoro::Task<Answer> mapped(QCoro::Task<Answer> request)
{
    try {
        // The request must be awaited inside the try block; handing the task on unawaited would
        // let its failure surface outside this handler.
        co_return co_await std::move(request);
    } catch (const core::HttpFailure &failure) {
        throw group_gateway::fromHttp(failure);
    }
}

// A flag the server left out counts as not set.
bool flag(const std::optional<bool> &value)
{
    return value.value_or(false);
}

// The room of an accepted answer (none when it carries no call), or the refusal's failure. The
// flags are read in this order whatever order the server sent them in.
std::optional<GroupRoomInfo> checked(const Answer &answer)
{
    // A request can succeed over HTTP and still carry no decoded record, which is kept apart from
    // a refusal.
    if (!answer.record)
        throw CallFailure("Сервер не ответил.");
    const auto &record = *answer.record;
    // `ok` decides first: the error flags of an accepted answer are never looked at.
    if (record.ok) {
        if (!record.call)
            return std::nullopt;
        return group_gateway::parseRoom(*record.call);
    }
    if (record.errors) {
        const auto &e = *record.errors;
        // The first set flag wins, so an answer with both `busy` and `conflict` shows the busy
        // text. Reordering the rows changes which message the user sees.
        const std::pair<bool, const char *> refusals[] = {
            {flag(e.updateRequired), "Для ответа на этот звонок обновите приложение."},
            {flag(e.busy), "Один из участников уже разговаривает."},
            {flag(e.full), "В звонке уже четыре участника."},
            {flag(e.mutualContactsRequired),
                "Для группового звонка все участники должны быть взаимными контактами."},
            {flag(e.answeredElsewhere), "Звонок принят на другом устройстве."},
            {flag(e.conflict), "Параметры группового звонка изменились."},
        };
        for (const auto &[set, message] : refusals) {
            if (set)
                throw CallFailure(message, CallFailureKind::refused);
        }
    }
    // Reached when the answer is not ok and has either no errors object or none of the flags above
    // set. Such a refusal counts as the end of the call, not as `refused`.
    throw CallFailure(kEnded, CallFailureKind::ended);
}

// For operations that need a room to go on: an accepted answer without a call means the call has
// ended. incoming() uses checked() directly, because there the same answer just means that no
// invitation is waiting.
GroupRoomInfo roomOf(const Answer &answer)
{
    auto room = checked(answer);
    if (!room)
        throw CallFailure(kEnded, CallFailureKind::ended);
    return std::move(*room);
}

// Keeps the order of the envelopes, which matters because the server takes the last one as an
// addition's newcomer. Of each payload only the ciphertext is sent.
std::vector<api::GroupCallInvitation> wireEnvelopes(const GroupEnvelopes &envelopes)
{
    std::vector<api::GroupCallInvitation> out;
    out.reserve(envelopes.size());
    for (const auto &envelope : envelopes)
        out.push_back({envelope.accountId, envelope.payload.ciphertext});
    return out;
}

} // namespace

GroupCallsApi::GroupCallsApi(std::shared_ptr<api::GroupCallsApi> api, accounts::DeviceSecret secret)
    : m_api(std::move(api))
    , m_secret(std::move(secret))
{ }

GroupRoomInfo GroupCallsApi::parseRoom(const api::GroupCallState &state)
{
    return group_gateway::parseRoom(state);
}

QCoro::Task<GroupRoomInfo> GroupCallsApi::create(std::string groupId, GroupEnvelopes invitations)
{
    // The request is a local of the coroutine, so it outlives the suspension below even if the
    // client only refers to it.
    const api::CreateGroupCallRequest request {std::move(groupId), wireEnvelopes(invitations)};
    // Named locals: GCC 12 destroys temporaries of a co_await expression twice on a throw.
    auto options = authorized(m_secret);
    auto sent = m_api->createGroupCall(request, std::move(options));
    const auto answer = co_await mapped(std::move(sent));
    co_return roomOf(answer);
}

QCoro::Task<std::optional<GroupRoomInfo>> GroupCallsApi::incoming()
{
    auto options = authorized(m_secret);
    auto sent = m_api->getIncomingGroupCall(std::move(options));
    const auto answer = co_await mapped(std::move(sent));
    co_return checked(answer);
}

QCoro::Task<GroupRoomInfo> GroupCallsApi::state(std::string groupId)
{
    auto options = authorized(m_secret);
    // `groupId` is this coroutine's own copy and lives until the answer is in, so it can be passed
    // without a move.
    auto sent = m_api->getGroupCall(groupId, std::move(options));
    const auto answer = co_await mapped(std::move(sent));
    co_return roomOf(answer);
}

QCoro::Task<GroupRoomInfo> GroupCallsApi::join(std::string groupId)
{
    auto options = authorized(m_secret);
    auto sent = m_api->joinGroupCall(groupId, std::move(options));
    const auto answer = co_await mapped(std::move(sent));
    co_return roomOf(answer);
}

QCoro::Task<void> GroupCallsApi::decline(std::string groupId)
{
    auto options = authorized(m_secret);
    auto sent = m_api->declineGroupCall(groupId, std::move(options));
    const auto answer = co_await mapped(std::move(sent));
    // Called for its exceptions; the room is dropped. An accepted answer without a call is a
    // success here, but a room that is present is still parsed, and a malformed one fails the
    // operation.
    checked(answer);
}

QCoro::Task<void> GroupCallsApi::leave(std::string groupId)
{
    auto options = authorized(m_secret);
    auto sent = m_api->leaveGroupCall(groupId, std::move(options));
    const auto answer = co_await mapped(std::move(sent));
    checked(answer);
}

QCoro::Task<GroupRoomInfo> GroupCallsApi::invite(std::string groupId, std::string updateId,
    std::int64_t expectedRevision, std::string peerId, GroupEnvelopes envelopes)
{
    // The fields are filled by position. `updateId` and `peerId` are both strings, so swapping
    // them would still compile.
    const api::InviteGroupCallRequest request {
        std::move(updateId), expectedRevision, std::move(peerId), wireEnvelopes(envelopes)};
    auto options = authorized(m_secret);
    auto sent = m_api->inviteGroupCallParticipant(groupId, request, std::move(options));
    const auto answer = co_await mapped(std::move(sent));
    co_return roomOf(answer);
}

const core::state::Provider<GroupCallsGateway> groupCallsGatewayProvider {"groupCallsGateway",
    [](core::state::Ref &ref) -> std::shared_ptr<GroupCallsGateway> {
        // Both values are watched before the check can throw, so the dependencies are declared
        // even while no account is active.
        const auto account = ref.watch(accounts::activeAccountProvider);
        const auto client = ref.watch(core::httpClientProvider);
        // The null test comes first, so isActive() is not called on a missing account.
        if (!account || !account->isActive())
            throw CallFailure("Аккаунт недоступен.");
        return std::make_shared<GroupCallsApi>(
            std::make_shared<api::GroupCallsApi>(client, api::standardSerializers()),
            account->deviceSecret);
    },
    /*keepAlive=*/true};

} // namespace calls
