#include "features/calls/gateway/calls_api.h"

#include "api/operations/calls_api.h"
#include "api/serializer_registry.h"
#include "core/id/uuid.h"
#include "core/network/http_client_provider.h"
#include "core/network/http_types.h"
#include "core/state/container.h"
#include "features/accounts/application/account_providers.h"
#include "features/calls/domain/call_failure.h"

namespace calls {

namespace {

const char *const kNoAnswer = "Сервер не ответил.";

CallFailure fromHttp(const core::HttpFailure &failure)
{
    const auto &response = failure.response();
    const int status = response ? response->status : 0;
    if (status == 401)
        return CallFailure("Сервер не подтвердил аккаунт.");
    if (status == 429)
        return CallFailure("Слишком много запросов. Подождите минуту.");
    return CallFailure("Нет связи с сервером.");
}

// Every operation runs through here, so a failed request is always a CallFailure and never a
// result that could pass for the server's confirmation.
template <class R> QCoro::Task<api::Response<R>> mapped(QCoro::Task<api::Response<R>> request)
{
    try {
        co_return co_await std::move(request);
    } catch (const core::HttpFailure &failure) {
        throw fromHttp(failure);
    }
}

bool flag(const std::optional<bool> &value)
{
    return value.value_or(false);
}

// Exactly one header: calls carry no PIN proof or grant.
api::CallOptions authorized(const accounts::DeviceSecret &secret)
{
    api::CallOptions options;
    options.headers.set("Authorization", QByteArray::fromStdString(secret.bearer()));
    return options;
}

} // namespace

CallsApi::CallsApi(std::shared_ptr<api::CallsApi> api, accounts::DeviceSecret secret)
    : m_api(std::move(api))
    , m_secret(std::move(secret))
{ }

QCoro::Task<StartCallOutcome> CallsApi::start(
    std::string callId, std::string peerId, std::string offer)
{
    const api::StartCallRequest request {std::move(callId), std::move(peerId), std::move(offer)};
    const auto answer = co_await mapped(m_api->startCall(request, authorized(m_secret)));
    if (!answer.record)
        throw CallFailure(kNoAnswer);
    if (answer.record->ok)
        co_return StartCallOutcome::started;
    const auto &errors = answer.record->errors;
    co_return errors &&flag(errors->busy) ? StartCallOutcome::busy : StartCallOutcome::unavailable;
}

QCoro::Task<IceServersResult> CallsApi::iceServers(
    std::string callId, std::optional<std::string> peerId)
{
    const api::IceServersRequest request {std::move(peerId)};
    const auto answer
        = co_await mapped(m_api->getCallIceServers(callId, request, authorized(m_secret)));
    if (!answer.record)
        throw CallFailure(kNoAnswer);
    IceServersResult result;
    if (!answer.record->ok) {
        const auto &errors = answer.record->errors;
        result.outcome
            = errors && flag(errors->busy) ? StartCallOutcome::busy : StartCallOutcome::unavailable;
        co_return result;
    }
    result.outcome = StartCallOutcome::started;
    result.servers.reserve(answer.record->iceServers.size());
    for (const auto &server : answer.record->iceServers)
        result.servers.push_back({server.urls, server.username, server.credential});
    co_return result;
}

QCoro::Task<std::optional<IncomingCallInfo>> CallsApi::incoming()
{
    const auto answer = co_await mapped(m_api->getIncomingCall(authorized(m_secret)));
    // `ok` is not consulted: the pending call alone says whether one rings.
    if (!answer.record || !answer.record->call)
        co_return std::nullopt;
    const auto &call = *answer.record->call;
    // Anything but two identifiers reads as no call, so a broken answer cannot start ringing;
    // ids in upper case are taken in the lower case this client keys calls by.
    auto callId = core::canonicalUuidText(call.callId);
    auto peerId = core::canonicalUuidText(call.peerId);
    if (!callId || !peerId)
        co_return std::nullopt;
    co_return IncomingCallInfo {std::move(*callId), std::move(*peerId), call.offer};
}

QCoro::Task<AcceptCallOutcome> CallsApi::accept(std::string callId, std::string answerText)
{
    const api::AcceptCallRequest request {std::move(answerText)};
    const auto answer = co_await mapped(m_api->acceptCall(callId, request, authorized(m_secret)));
    if (answer.record && answer.record->ok)
        co_return AcceptCallOutcome::accepted;
    if (answer.record && answer.record->errors && flag(answer.record->errors->answeredElsewhere))
        co_return AcceptCallOutcome::answeredElsewhere;
    co_return AcceptCallOutcome::notFound;
}

QCoro::Task<bool> CallsApi::frame(std::string callId, std::string data)
{
    const api::SendCallFrameRequest request {std::move(data)};
    const auto answer
        = co_await mapped(m_api->sendCallFrame(callId, request, authorized(m_secret)));
    co_return answer.record &&answer.record->ok;
}

QCoro::Task<void> CallsApi::end(std::string callId, std::string reason)
{
    // Only the request's failure counts: the server confirms an end it already knows and answers
    // `ok: false` for a call it has forgotten, and neither is worth another notice. A failed
    // request is raised, never swallowed, so the caller can send the notice again while it still
    // waits to release the call.
    const api::EndCallRequest request {std::move(reason)};
    co_await mapped(m_api->endCall(callId, request, authorized(m_secret)));
}

const core::state::Provider<CallsGateway> callsGatewayProvider {"callsGateway",
    [](core::state::Ref &ref) -> std::shared_ptr<CallsGateway> {
        const auto account = ref.watch(accounts::activeAccountProvider);
        const auto client = ref.watch(core::httpClientProvider);
        if (!account || !account->isActive())
            throw CallFailure("Сначала завершите регистрацию.");
        return std::make_shared<CallsApi>(
            std::make_shared<api::CallsApi>(client, api::standardSerializers()),
            account->deviceSecret);
    },
    /*keepAlive=*/true};

} // namespace calls
