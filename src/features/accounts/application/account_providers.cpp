#include "features/accounts/application/account_providers.h"

#include "api/operations/accounts_api.h"
#include "api/serializer_registry.h"
#include "core/diagnostics/client_diagnostics.h"
#include "core/diagnostics/global_diagnostics.h"
#include "core/diagnostics/sanitized_stack.h"
#include "core/network/http_client_provider.h"
#include "core/state/container.h"
#include "core/storage/key_value_store_provider.h"
#include "core/storage/storage_failure_diagnostics.h"
#include "features/accounts/application/account_logging.h"
#include "features/accounts/data/registration_api.h"
#include "features/accounts/data/secure_account_store.h"

namespace accounts {

using core::state::Provider;
using core::state::Ref;

const Provider<AccountStore> accountStoreProvider {"accountStore",
    [](Ref &ref) -> std::shared_ptr<AccountStore> {
        // Current and legacy entries live in the one keychain store here.
        const auto keychain = ref.watch(core::secureKeyValueStoreProvider);
        return std::make_shared<SecureAccountStore>(keychain, keychain);
    },
    /*keepAlive=*/true};

const Provider<RegistrationGateway> registrationGatewayProvider {
    "registrationGateway", [](Ref &ref) -> std::shared_ptr<RegistrationGateway> {
        const auto client = ref.watch(core::httpClientProvider);
        return std::make_shared<RegistrationApi>(
            std::make_shared<api::AccountsApi>(client, api::standardSerializers()));
    }};

const Provider<AccountFailureReporter> accountFailureReporterProvider {"accountFailureReporter",
    [](Ref &ref) {
        return std::make_shared<AccountFailureReporter>(
            [container = &ref.container()](std::exception_ptr error, core::DiagnosticStage stage) {
                qCWarning(lcAccounts).noquote()
                    << "account failure at" << core::wireText(stage) << ":"
                    << QString::fromStdString(core::StorageFailureDiagnostics::code(error));
                // Read on each report: start-up puts its own instance in the holder.
                const auto diagnostics = container->read(core::clientDiagnosticsProvider);
                core::detach(diagnostics->report(error, stage, core::captureStackTrace(1)));
            });
    },
    /*keepAlive=*/true};

namespace {

std::shared_ptr<StoredAccount> activeAccountOf(const AccountController::State &state)
{
    const AccountState *value = state.value();
    if (!value || value->logoutAccountId || !value->account)
        return nullptr;
    return std::make_shared<StoredAccount>(*value->account);
}

bool sameAccount(const std::shared_ptr<StoredAccount> &a, const std::shared_ptr<StoredAccount> &b)
{
    if (!a || !b)
        return !a && !b;
    return *a == *b;
}

} // namespace

const Provider<AccountController> accountControllerProvider {
    "accountController", [](Ref &ref) {
        auto controller = std::make_shared<AccountController>(ref.container());
        ref.onDispose([weak = std::weak_ptr<AccountController>(controller)] {
            if (const auto controller = weak.lock())
                controller->dispose();
        });
        // The first receiver of every change: whoever reacts to the same change reads the new
        // active account, not the one before it.
        auto yielded = std::make_shared<std::shared_ptr<StoredAccount>>(
            activeAccountOf(controller->state()));
        QObject::connect(controller.get(), &AccountController::stateChanged, controller.get(),
            [container = &ref.container(), alive = ref.container().lifetime(),
                controller = controller.get(), yielded] {
                if (alive.expired())
                    return;
                auto now = activeAccountOf(controller->state());
                if (sameAccount(now, *yielded))
                    return;
                *yielded = std::move(now);
                container->invalidate(activeAccountProvider);
            });
        controller->start();
        return controller;
    }};

// Rebuilt only when the yielded account changes, not on every state change (busy, errors), so
// that what depends on the account is not torn down needlessly; the controller's holder tells.
const Provider<StoredAccount> activeAccountProvider {"activeAccount",
    [](Ref &ref) { return activeAccountOf(ref.watch(accountControllerProvider)->state()); }};

} // namespace accounts
