#pragma once

#include "core/diagnostics/diagnostic_types.h"
#include "core/state/provider.h"
#include "features/accounts/application/account_controller.h"
#include "features/accounts/data/account_store.h"
#include "features/accounts/data/registration_gateway.h"

#include <exception>
#include <functional>

namespace accounts {

// The one account store of the process, on the keychain store.
extern const core::state::Provider<AccountStore> accountStoreProvider;
// The registration gateway on the shared HTTP client; rebuilt with the client.
extern const core::state::Provider<RegistrationGateway> registrationGatewayProvider;
// The controller and its state (AccountController::stateChanged tells of changes).
extern const core::state::Provider<AccountController> accountControllerProvider;
// The state's account while no log-out is pending, in either phase (null: none). Its watchers
// hear of a change only when the yielded account changes.
extern const core::state::Provider<StoredAccount> activeAccountProvider;

// Where a failure to load the account is reported, with its stage: logged by its code and sent
// to client diagnostics with the stack of the caller. Never fails.
using AccountFailureReporter
    = std::function<void(std::exception_ptr error, core::DiagnosticStage stage)>;
extern const core::state::Provider<AccountFailureReporter> accountFailureReporterProvider;

} // namespace accounts
