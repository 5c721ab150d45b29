/*
 * Carries the media unit's operations over the HTTP API, with request options made from the device
 * secret. prepare, keys and ready share one path: mapped turns HTTP failures into the gateway's
 * own, and ticketOf checks the answer before a ticket is handed out. capabilities and personal
 * instead log an HTTP failure and answer with a plain no. The providers at the end supply the
 * gateway, the support check and an empty place for the group controller.
 */
#include "api/operations/sfu_calls_api.h"

#include "api/serializer_registry.h"
#include "core/network/http_client_provider.h"
#include "core/network/http_types.h"
#include "core/state/container.h"
#include "features/accounts/application/account_providers.h"
#include "features/calls/domain/call_failure.h"
#include "features/calls/group/group_gateway_checks.h"
#include "features/calls/group/sfu_group_media.h"
#include "features/calls/sfu/sfu_calls_gateway.h"
#include "features/calls/sfu/sfu_providers.h"

#include <QLoggingCategory>
#include <QUrl>

Q_DECLARE_LOGGING_CATEGORY(lcCalls)

namespace calls {
namespace {

using group_gateway::authorized;
using Answer = api::Response<api::SfuSessionResponse>;

// A room holds at most 32 devices, so no device waits for more keys than that.
constexpr std::size_t kMaxKeys = 31;

// The task is awaited inside the try because a failure of the running request surfaces at the
// co_await. Taking it by value keeps it alive in this coroutine's frame. Exceptions other than
// HttpFailure pass unchanged.
QCoro::Task<Answer> mapped(QCoro::Task<Answer> request)
{
    try {
        co_return co_await std::move(request);
    } catch (const core::HttpFailure &failure) {
        throw group_gateway::fromHttp(failure);
    }
}

// Media goes to the unit in the clear apart from its frame encryption, and the token opens the
// room: only TLS, or plain WebSocket on this machine (the test unit), is acceptable.
bool safeAddress(const std::string &text)
{
    // Strict parsing rejects malformed text that the default mode would try to repair.
    const QUrl url(QString::fromStdString(text), QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty())
        return false;
    const QString scheme = url.scheme();
    if (scheme == QLatin1String("wss"))
        return true;
    const QString host = url.host();
    // QUrl returns an IPv6 host without its brackets, so the loopback address is compared bare.
    return scheme == QLatin1String("ws")
        && (host == QLatin1String("localhost") || host == QLatin1String("127.0.0.1")
            || host == QLatin1String("::1"));
}

// The ticket of an answer; none for a conflict when `conflictIsNone`, else a failure.
std::optional<SfuTicket> ticketOf(const Answer &answer, bool conflictIsNone)
{
    const auto &record = answer.record;
    // Conflict is read before ok and session, so that callers passing true get an empty result
    // instead of the general failure further down.
    if (record && record->conflict.value_or(false)) {
        if (conflictIsNone)
            return std::nullopt;
        throw CallFailure("Сеанс SFU уже подготовлен другим запросом.", CallFailureKind::refused);
    }
    if (record && record->unavailable.value_or(false))
        throw CallFailure("На сервере не настроен SFU.", CallFailureKind::refused);
    // Covers a missing record too; past this point the session can be read.
    if (!record || !record->ok || !record->session)
        throw CallFailure("Звонок завершён или принят на другом устройстве.");
    const auto &session = *record->session;
    if (!safeAddress(session.url))
        throw CallFailure("Небезопасный адрес SFU.");
    // 31 keys pass; 32 refuse the whole answer before anything is reserved for them.
    if (session.keys.size() > kMaxKeys)
        throw group_gateway::malformedAnswer();
    // The key list starts empty and is filled below; an answer that leaves out ready counts as not
    // ready.
    SfuTicket ticket {
        session.url, session.token, session.room, session.epoch, {}, session.ready.value_or(false)};
    ticket.keys.reserve(session.keys.size());
    for (const auto &key : session.keys) {
        // One badly formed id rejects the ticket as a whole; a partial key list is never returned.
        if (!group_gateway::wellFormedId(key.messageId)
            || !group_gateway::wellFormedId(key.senderId))
            throw group_gateway::malformedAnswer();
        ticket.keys.push_back({key.messageId, key.senderId, key.ciphertext});
    }
    return ticket;
}

} // namespace

SfuCallsApi::SfuCallsApi(std::shared_ptr<api::SfuCallsApi> api, accounts::DeviceSecret secret)
    : m_api(std::move(api))
    , m_secret(std::move(secret))
{ }

// An HTTP failure and a missing record both come back as not available, so the caller sees one
// kind of no; other exceptions still pass through.
QCoro::Task<SfuAvailability> SfuCallsApi::capabilities(
    std::vector<std::string> peerIds, bool supported)
{
    const api::SfuCapabilitiesRequest request {supported, std::move(peerIds)};
    try {
        // Named locals: GCC 12 destroys temporaries of a co_await expression twice on a throw.
        auto options = authorized(m_secret);
        auto sent = m_api->checkSfuCapabilities(request, std::move(options));
        const auto response = co_await std::move(sent);
        co_return SfuAvailability {response.record && response.record->available};
    } catch (const core::HttpFailure &e) {
        qCInfo(lcCalls) << "the media unit's capabilities were not read:" << e.what();
        co_return SfuAvailability {false};
    }
}

QCoro::Task<SfuTicket> SfuCallsApi::prepare(std::string groupId, std::string mediaNonce)
{
    const api::SfuPrepareRequest request {std::move(mediaNonce)};
    auto options = authorized(m_secret);
    auto sent = m_api->prepareSfuSession(groupId, request, std::move(options));
    const auto answer = co_await mapped(std::move(sent));
    // With false, ticketOf either throws or returns a ticket, never an empty optional, so the
    // dereference holds.
    co_return *ticketOf(answer, false);
}

// An empty result means a conflict and nothing else; the other refusals throw. The envelopes are
// moved out of keys, which this coroutine owns.
QCoro::Task<std::optional<SfuTicket>> SfuCallsApi::keys(
    std::string groupId, std::int64_t epoch, std::vector<SfuOutgoingKey> keys)
{
    api::SfuKeysRequest request {epoch, {}};
    request.envelopes.reserve(keys.size());
    for (auto &key : keys)
        request.envelopes.push_back(
            {std::move(key.messageId), std::move(key.peerId), std::move(key.payload.ciphertext)});
    auto options = authorized(m_secret);
    auto sent = m_api->sendSfuKeys(groupId, request, std::move(options));
    const auto answer = co_await mapped(std::move(sent));
    co_return ticketOf(answer, true);
}

// Keeps the contract of keys: empty on a conflict, a checked ticket on success, an exception
// otherwise.
QCoro::Task<std::optional<SfuTicket>> SfuCallsApi::ready(std::string groupId, std::int64_t epoch)
{
    const api::SfuReadyRequest request {epoch};
    auto options = authorized(m_secret);
    auto sent = m_api->confirmSfuReady(groupId, request, std::move(options));
    const auto answer = co_await mapped(std::move(sent));
    co_return ticketOf(answer, true);
}

// Gives the room, or nothing when the request fails, the server declines, or the room does not
// parse. The last return serves both catch blocks; a declined move returns earlier and is not
// logged.
QCoro::Task<std::optional<GroupRoomInfo>> SfuCallsApi::personal(std::string callId, bool video)
{
    const api::SfuPersonalRequest request {video};
    try {
        auto options = authorized(m_secret);
        auto sent = m_api->upgradePersonalCallToSfu(callId, request, std::move(options));
        const auto response = co_await std::move(sent);
        if (!response.record || !response.record->ok || !response.record->call)
            co_return std::nullopt;
        co_return group_gateway::parseRoom(*response.record->call);
    } catch (const core::HttpFailure &e) {
        qCInfo(lcCalls) << "the call was not moved onto the media unit:" << e.what();
    } catch (const CallFailure &) {
        qCInfo(lcCalls) << "the media unit's room was not in this client's form";
    }
    co_return std::nullopt;
}

// The factory yields null, so a reader must test the pointer before calling through it.
const core::state::Provider<GroupCallController> groupCallControllerProvider {"groupCallController",
    [](core::state::Ref &) -> std::shared_ptr<GroupCallController> { return nullptr; },
    /*keepAlive=*/true};

const core::state::Provider<SfuSupport> sfuSupportProvider {"sfuSupport",
    [](core::state::Ref &) {
        // The check is handed over as a callable because this factory is no coroutine and cannot
        // await the result itself.
        return std::make_shared<SfuSupport>(
            []() -> QCoro::Task<bool> { co_return co_await SfuGroupMedia::supported(); });
    },
    /*keepAlive=*/true};

const core::state::Provider<SfuCallsGateway> sfuCallsGatewayProvider {"sfuCallsGateway",
    [](core::state::Ref &ref) -> std::shared_ptr<SfuCallsGateway> {
        const auto account = ref.watch(accounts::activeAccountProvider);
        const auto client = ref.watch(core::httpClientProvider);
        // Without an active account this throws instead of yielding null, so a gateway that exists
        // was built with an account's secret. It holds its own copy of the secret, taken at this
        // moment.
        if (!account || !account->isActive())
            throw CallFailure("Аккаунт недоступен.");
        return std::make_shared<SfuCallsApi>(
            std::make_shared<api::SfuCallsApi>(client, api::standardSerializers()),
            account->deviceSecret);
    },
    /*keepAlive=*/true};

} // namespace calls
