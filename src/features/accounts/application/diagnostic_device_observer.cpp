#include "features/accounts/application/diagnostic_device_observer.h"

#include "core/diagnostics/client_diagnostics.h"
#include "core/diagnostics/global_diagnostics.h"
#include "core/state/container.h"
#include "features/accounts/application/account_providers.h"

namespace accounts {

std::optional<std::string> diagnosticDeviceSecret(const AccountState *state)
{
    if (!state || state->logoutAccountId || !state->account || !state->account->isActive())
        return std::nullopt;
    return std::string(state->account->deviceSecret.text());
}

const core::state::Provider<DiagnosticDeviceObserver> diagnosticDeviceObserverProvider {
    "diagnosticDeviceObserver", [](core::state::Ref &ref) {
        const auto diagnostics = ref.watch(core::clientDiagnosticsProvider);
        const auto controller = ref.watch(accountControllerProvider);
        auto last = std::make_shared<std::optional<std::string>>(
            diagnosticDeviceSecret(controller->state().value()));
        if (diagnostics)
            core::detach(diagnostics->setDeviceSecret(*last));
        const auto connection = QObject::connect(controller.get(), &AccountController::stateChanged,
            controller.get(), [diagnostics, controller = controller.get(), last] {
                auto secret = diagnosticDeviceSecret(controller->state().value());
                if (secret == *last)
                    return;
                *last = std::move(secret);
                if (diagnostics)
                    core::detach(diagnostics->setDeviceSecret(*last));
            });
        ref.onDispose([connection, diagnostics] {
            QObject::disconnect(connection);
            if (diagnostics)
                core::detach(diagnostics->setDeviceSecret(std::nullopt));
        });
        return std::make_shared<DiagnosticDeviceObserver>();
    }};

} // namespace accounts
