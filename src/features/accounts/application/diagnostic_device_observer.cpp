/*
 * Keeps client diagnostics in step with the device secret that the account state allows it to use.
 * The provider sends the current value once, then derives it again on each state change and sends
 * it on only if it differs from the last one sent. That last value sits in an optional shared by
 * the change handler and the disposal handler.
 */
#include "features/accounts/application/diagnostic_device_observer.h"

#include "core/diagnostics/client_diagnostics.h"
#include "core/diagnostics/global_diagnostics.h"
#include "core/state/container.h"
#include "features/accounts/application/account_providers.h"

#include <memory>

namespace accounts {

std::optional<std::string> diagnosticDeviceSecret(const AccountController::State &state)
{
    const AccountState *value = state.value();
    if (!value || value->logoutAccountId || !value->account || !value->account->isActive())
        return std::nullopt;
    return std::string(value->account->deviceSecret.text());
}

const core::state::Provider<DiagnosticDeviceObserver> diagnosticDeviceObserverProvider {
    "diagnosticDeviceObserver", [](core::state::Ref &ref) {
        const auto diagnostics = ref.watch(core::clientDiagnosticsProvider);
        const auto controller = ref.watch(accountControllerProvider);
        // Busy and error changes of the state leave the secret alone: only a change of the
        // derived value reaches diagnostics, which binds once per change.
        auto last = std::make_shared<std::optional<std::string>>(
            diagnosticDeviceSecret(controller->state()));
        core::detach(diagnostics->setDeviceSecret(*last));
        // The controller is captured raw because it is also the sender and the context object: a
        // shared pointer here would let its own connection keep it alive.
        const auto connection = QObject::connect(controller.get(), &AccountController::stateChanged,
            controller.get(), [diagnostics, last, controller = controller.get()] {
                auto now = diagnosticDeviceSecret(controller->state());
                if (now == *last)
                    return;
                *last = std::move(now);
                core::detach(diagnostics->setDeviceSecret(*last));
            });
        // Disconnecting first means that no later state change can send a secret after the final
        // none.
        ref.onDispose([connection, diagnostics, last] {
            QObject::disconnect(connection);
            last->reset();
            core::detach(diagnostics->setDeviceSecret(std::nullopt));
        });
        return std::make_shared<DiagnosticDeviceObserver>();
    }};

} // namespace accounts
