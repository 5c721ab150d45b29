#include "api/operations/sfu_calls_api.h"

#include "api/serializer_registry.h"
#include "core/network/http_client_provider.h"
#include "core/network/http_types.h"
#include "core/state/container.h"
#include "features/accounts/application/account_providers.h"
#include "features/calls/domain/call_failure.h"
#include "features/calls/sfu/sfu_calls_gateway.h"
#include "features/calls/sfu/sfu_providers.h"

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcCalls)

namespace calls {
namespace {

api::CallOptions authorized(const accounts::DeviceSecret &secret)
{
    api::CallOptions options;
    options.headers.set("Authorization", QByteArray::fromStdString(secret.bearer()));
    return options;
}

} // namespace

SfuCallsApi::SfuCallsApi(std::shared_ptr<api::SfuCallsApi> api, accounts::DeviceSecret secret)
    : m_api(std::move(api))
    , m_secret(std::move(secret))
{ }

QCoro::Task<bool> SfuCallsApi::capabilities(std::vector<std::string> peerIds, bool supported)
{
    const api::SfuCapabilitiesRequest request {supported, std::move(peerIds)};
    try {
        const auto response = co_await m_api->checkSfuCapabilities(request, authorized(m_secret));
        co_return response.record &&response.record->available;
    } catch (const core::HttpFailure &e) {
        qCInfo(lcCalls) << "the media unit's capabilities were not read:" << e.what();
        co_return false;
    }
}

QCoro::Task<std::optional<GroupRoomInfo>> SfuCallsApi::personal(std::string callId, bool video)
{
    const api::SfuPersonalRequest request {video};
    try {
        auto response
            = co_await m_api->upgradePersonalCallToSfu(callId, request, authorized(m_secret));
        if (!response.record || !response.record->ok || !response.record->call)
            co_return std::nullopt;
        auto state = std::move(*response.record->call);
        auto groupId = state.groupId;
        co_return GroupRoomInfo {std::move(groupId), std::move(state)};
    } catch (const core::HttpFailure &e) {
        qCInfo(lcCalls) << "the call was not moved onto the media unit:" << e.what();
        co_return std::nullopt;
    }
}

const core::state::Provider<GroupCallController> groupCallControllerProvider {"groupCallController",
    [](core::state::Ref &) -> std::shared_ptr<GroupCallController> { return nullptr; },
    /*keepAlive=*/true};

const core::state::Provider<SfuSupport> sfuSupportProvider {"sfuSupport",
    [](core::state::Ref &) {
        // The unit's frame encryption comes with the group media; until then no call moves.
        return std::make_shared<SfuSupport>([]() -> QCoro::Task<bool> { co_return false; });
    },
    /*keepAlive=*/true};

const core::state::Provider<SfuCallsGateway> sfuCallsGatewayProvider {"sfuCallsGateway",
    [](core::state::Ref &ref) -> std::shared_ptr<SfuCallsGateway> {
        const auto account = ref.watch(accounts::activeAccountProvider);
        const auto client = ref.watch(core::httpClientProvider);
        if (!account || !account->isActive())
            throw CallFailure("Аккаунт недоступен.");
        return std::make_shared<SfuCallsApi>(
            std::make_shared<api::SfuCallsApi>(client, api::standardSerializers()),
            account->deviceSecret);
    },
    /*keepAlive=*/true};

} // namespace calls
