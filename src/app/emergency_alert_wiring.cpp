/*
 * Supplies the PIN gate with a factory that builds alert material for one PIN attempt. The factory
 * keeps only the container's address, so the container must outlive it, and the account, HTTP
 * client and stores are read afresh on each call. All other input comes from the gate and is moved
 * through to the builder.
 */
#include "emergency_alert_wiring.h"

#include "core/network/http_client_provider.h"
#include "core/session/pin_operation_barrier.h"
#include "core/state/container.h"
#include "core/storage/key_value_store_provider.h"
#include "features/accounts/application/account_providers.h"
#include "features/emergency/application/emergency_material_builder.h"
#include "features/emergency/data/emergency_pre_keys_api.h"
#include "features/pin/data/pin_protocol_types.h"
#include "features/pin/presentation/pin_gate_services.h"

namespace app {
namespace {

QCoro::Task<api::EmergencyMaterial> buildAlerts(core::state::Container *container,
    std::string accountId, std::string deviceId, pin::PinProtocolAttempt attempt,
    core::SecretBytes localKey, std::function<bool()> current, std::function<core::UtcTime()> clock)
{
    // The device secret below comes from the active account, so a build for another account id has
    // to stop before that secret is used with it.
    const auto account = container->read(accounts::activeAccountProvider);
    if (!account || account->id != accountId)
        throw emergency::EmergencyMaterialFailure("EMERGENCY_BUILD_FAILED");
    // Not PIN-gated: the attempt's preparation runs before any grant exists.
    const auto preKeys = std::make_shared<emergency::EmergencyPreKeysApi>(
        container->read(core::httpClientProvider), std::string(account->deviceSecret.text()),
        accountId);
    // The builder takes the barrier by reference. This local pointer keeps it alive across the
    // wait, and the builder itself also stays in the coroutine's frame until the material is
    // ready.
    const auto barrier = container->read(core::session::pinOperationBarrierProvider);
    const emergency::EmergencyMaterialBuilder builder(
        container->read(core::secureKeyValueStoreProvider), *barrier, preKeys, std::move(accountId),
        std::move(deviceId), std::move(current), std::move(clock));
    auto step = builder.build(std::move(attempt), std::move(localKey));
    auto material = co_await std::move(step);
    co_return material;
}

} // namespace

void installEmergencyAlerts(core::state::Container &container)
{
    container.overrideWithValue(pin::pinAlertMaterialProvider,
        std::make_shared<pin::PinAlertMaterialFactory>(
            [container = &container](std::string accountId, std::string deviceId,
                pin::PinProtocolAttempt attempt, core::SecretBytes localKey,
                std::function<bool()> current, std::function<core::UtcTime()> clock) {
                return buildAlerts(container, std::move(accountId), std::move(deviceId),
                    std::move(attempt), std::move(localKey), std::move(current), std::move(clock));
            }));
}

} // namespace app
