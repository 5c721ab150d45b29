#pragma once

#include "core/state/provider.h"
#include "features/accounts/application/account_controller.h"

#include <optional>
#include <string>

namespace accounts {

// The device secret diagnostics may bind to: the state's account when it is active and no
// log-out is pending; none while loading, failed, pending, logging out or without an account.
std::optional<std::string> diagnosticDeviceSecret(const AccountController::State &state);

// While watched, client diagnostics follows the registered account's device secret: it gets
// the secret when it becomes known and none when it goes (log-out, revocation, disposal).
struct DiagnosticDeviceObserver
{
};
extern const core::state::Provider<DiagnosticDeviceObserver> diagnosticDeviceObserverProvider;

} // namespace accounts
