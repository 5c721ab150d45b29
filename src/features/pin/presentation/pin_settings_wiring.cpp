/*
 * Connects the settings' PIN model and its dialog backends to the services in the container. Each
 * dialog gets a new backend made of callbacks, and these read the container when they are called,
 * so they meet the session and account of that moment. The panic preparer is the exception, read
 * once when the backend is made. A subscription to the session provider refreshes the model until
 * the model is destroyed.
 */
#include "features/pin/presentation/pin_settings_wiring.h"

#include "core/diagnostics/client_diagnostics.h"
#include "core/diagnostics/global_diagnostics.h"
#include "core/network/http_client_provider.h"
#include "core/session/pin_operation_barrier.h"
#include "core/session/pin_protocol_failure.h"
#include "core/state/container.h"
#include "features/accounts/application/account_providers.h"
#include "features/pin/application/pin_history_hooks.h"
#include "features/pin/application/pin_management_hooks.h"
#include "features/pin/application/pin_providers.h"
#include "features/pin/data/pin_native_client.h"
#include "features/pin/data/pin_protocol_api.h"
#include "features/pin/presentation/pin_legacy_dialog_wiring.h"
#include "features/pin/presentation/pin_settings_model.h"

namespace pin {

namespace {

std::string activeAccountId(core::state::Container *container)
{
    // Without an active account the answer is an empty string, which matches no non-empty account
    // id in the backend's comparisons.
    const auto account = container->read(accounts::activeAccountProvider);
    return account ? account->id : std::string();
}

std::shared_ptr<PinDialogBackend> makeBackend(
    core::state::Container *container, const std::string &accountId)
{
    PinManagementBackend::Parts parts;
    parts.accountId = accountId;
    parts.session = [container] { return container->read(pinSessionProvider)->session(); };
    parts.activeAccount = [container] { return activeAccountId(container); };
    parts.makeService
        = [container, accountId](std::shared_ptr<PinSession> session,
              std::function<bool()> current) -> QCoro::Task<std::shared_ptr<PinManagementService>> {
        // The body has no co_await, so it runs to its end within the call. The captures live in
        // the closure and not in the coroutine frame: code that suspends here would need its own
        // copies of container and accountId first.
        const auto account = container->read(accounts::activeAccountProvider);
        const auto binding = container->read(pinHistoryBindingProvider);
        // The account may have been switched since the dialog opened, so the active one is
        // compared again before its device secret is used.
        if (!account || account->id != accountId || !binding || !*binding || !session
            || !session->identity())
            throw core::session::PinProtocolFailure(
                "sessionExpired", "Повторите вход в защищённое устройство.");
        PinManagementService::Parts service;
        service.client = container->read(core::httpClientProvider);
        service.deviceSecret = std::string(account->deviceSecret.text());
        service.store = container->read(pinPreferencesProvider);
        service.native = container->read(pinNativeClientProvider);
        service.session = session;
        service.history = (*binding)(accountId);
        service.openHistory = *container->read(pinHistoryOpenerProvider);
        // Optional: with no opener installed, openUnprotected keeps its default.
        if (const auto opener = container->read(pinUnprotectedOpenerProvider); opener && *opener)
            service.openUnprotected = (*opener)(accountId, session->identity()->deviceId);
        service.barrier = container->read(core::session::pinOperationBarrierProvider);
        // The backend's own check, which turns false once the dialog closes or the session or
        // active account changes.
        service.owner = std::move(current);
        co_return PinManagementService::make(std::move(service));
    };
    parts.installUnlock
        = [container](const PinProtocolUnlock &unlock, std::shared_ptr<const PinProtocolApi> api) {
              container->read(pinSessionProvider)->unlockProtocol(unlock, std::move(api));
          };
    parts.installUnprotected = [container](const PinUnprotectedAccess &access) {
        container->read(pinSessionProvider)->unlockUnprotected(access);
    };
    // The exception is not passed on; the report carries only the kind of failure and the stage.
    parts.report = [container](std::exception_ptr) {
        const auto diagnostics = container->read(core::clientDiagnosticsProvider);
        if (diagnostics)
            core::detach(diagnostics->report(core::DiagnosticFailure::pinProtocolInvalidResponse,
                core::DiagnosticStage::pinConfiguration));
    };
    // Left unset when there is no preparer, and the backend's preparePanic then returns at once.
    const auto preparer = container->read(pinPanicPreparerProvider);
    if (preparer && *preparer) {
        parts.preparePanic
            = [preparer, accountId](core::SecretBytes pin, std::function<bool()> current) {
                  return (*preparer)(accountId, std::move(pin), std::move(current));
              };
    }
    return std::make_shared<PinManagementBackend>(std::move(parts));
}

} // namespace

std::unique_ptr<PinSettingsModel> makePinSettingsModel(
    core::state::Container &container, std::string accountId, QObject *parent)
{
    auto *owner = &container;
    // The mode is ignored: setup, change, removal and panic dialogs get the same kind of backend,
    // and the mode reaches only the dialog model.
    auto model = std::make_unique<PinSettingsModel>(
        accountId, [owner] { return owner->read(pinSessionProvider)->session(); },
        [owner, accountId](PinDialogModel::Mode) { return makeBackend(owner, accountId); }, parent);
    model->setLegacyBackends(
        [owner, accountId] { return makePinLegacyDialogBackend(*owner, accountId); });
    auto *raw = model.get();
    // The callback holds a bare pointer to the model, so the subscription must not outlive it.
    // After this function returns, the lambda on destroyed holds the reference and drops it when
    // the model goes; it is mutable because reset() changes the captured pointer.
    auto subscription
        = std::make_shared<core::state::Subscription>(container.listen<PinSessionController>(
            pinSessionProvider, [raw](std::shared_ptr<PinSessionController>) { raw->refresh(); }));
    QObject::connect(raw, &QObject::destroyed, [subscription]() mutable { subscription.reset(); });
    return model;
}

} // namespace pin
