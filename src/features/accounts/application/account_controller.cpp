/*
 * Drives the device's account through loading, registration, log-out and revocation, publishing
 * each step as a whole new AccountState. Progress is written to the AccountStore before the step
 * that depends on it: a pending account before the server call, a log-out marker before the
 * clean-up. An interrupted operation can therefore be picked up by load() and a later call.
 * Operations share m_running, which shuts out a second one, and m_current, which is tested again
 * after waits because dispose() may have run meanwhile.
 */
#include "features/accounts/application/account_controller.h"

#include "core/config/api_config.h"
#include "core/state/container.h"
#include "features/accounts/application/account_logging.h"
#include "features/accounts/application/account_providers.h"
#include "features/accounts/application/logout_cleanup.h"
#include "features/accounts/domain/registration_failure.h"
#include "features/accounts/domain/registration_rules.h"

#include <stdexcept>

namespace accounts {

namespace {

const char *const kClearFailed = "Не удалось обновить защищённое хранилище. Повторите попытку.";
const char *const kMisconfigured = "В этой сборке неправильно настроен адрес сервера.";
const char *const kAttemptKept
    = "Не удалось завершить операцию. Данные сохранённой попытки будут использованы при повторе.";
const char *const kLogoutFailed = "Не удалось завершить выход. Повторите удаление данных.";
const char *const kRevoked = "Устройство отключено с другого устройства.";
const char *const kRevokedCleanupFailed
    = "Устройство отключено. Не удалось удалить локальные данные.";

// Fields not passed keep their defaults, so a state built here also drops earlier field errors and
// any log-out id; callers that need those set them afterwards.
AccountState stateWith(std::optional<StoredAccount> account, bool busy,
    std::optional<std::string> error = std::nullopt)
{
    AccountState state;
    state.account = std::move(account);
    state.busy = busy;
    state.error = std::move(error);
    return state;
}

} // namespace

AccountController::AccountController(core::state::Container &container)
    : m_container(container)
{ }

// The value is replaced before the signal, so slots that read state() see the new one. Callers
// copy what they need from m_state.value() beforehand, since that value is overwritten here.
void AccountController::setState(State state)
{
    m_state = std::move(state);
    emit stateChanged();
}

void AccountController::start()
{
    // The returned task is dropped on purpose: a QCoro task starts at once and runs on without its
    // owner.
    load();
}

QCoro::Task<void> AccountController::load()
{
    // Keeps the controller alive across the waits. It needs a shared_ptr owner, so start() cannot
    // be called from the constructor.
    const auto self = shared_from_this();
    try {
        const auto store = m_container.read(accountStoreProvider);
        // The log-out marker is read before the account, so an unfinished log-out takes precedence
        // over an account still in the store.
        const auto logoutId = co_await store->pendingLogoutAccountId();
        AccountState state;
        if (!logoutId) {
            auto account = co_await store->load();
            state.account = std::move(account);
        } else {
            // A log-out began: the account is not offered again, only the end of the log-out.
            const bool local = co_await store->pendingLocalLogout();
            state.localLogout = local;
            state.logoutAccountId = logoutId;
        }
        if (m_current)
            setState(std::move(state));
    } catch (...) {
        const auto error = std::current_exception();
        if (m_current) {
            (*m_container.read(accountFailureReporterProvider))(
                error, core::DiagnosticStage::accountLoad);
            setState(State::failed(error));
        }
    }
}

QCoro::Task<void> AccountController::registerAccount(QString displayName, QString nickname)
{
    const AccountState *current = m_state.value();
    // A pending account passes this test and is resumed; an active one, an unfinished log-out or a
    // state without a value ends the call.
    if (!m_current || m_running || !current || current->logoutAccountId
        || (current->account && current->account->isActive()))
        co_return;
    std::optional<StoredAccount> account = current->account;
    if (!account) {
        // Both fields are checked before returning, so the form can show both errors together.
        // Nothing has been stored or marked as running yet.
        AccountState refused;
        if (const auto error = RegistrationRules::nicknameError(nickname))
            refused.fieldErrors.emplace("nickname", error->toStdString());
        if (const auto error = RegistrationRules::displayNameError(displayName))
            refused.fieldErrors.emplace("displayName", error->toStdString());
        if (!refused.fieldErrors.empty()) {
            setState(std::move(refused));
            co_return;
        }
    }

    const auto self = shared_from_this();
    // Set before the state is published, so that a slot reacting to the signal cannot start a
    // second operation.
    m_running = true;
    setState(stateWith(account, true));
    std::shared_ptr<AccountStore> store;
    std::exception_ptr failure;
    try {
        store = m_container.read(accountStoreProvider);
        const auto gateway = m_container.read(registrationGatewayProvider);
        if (!account) {
            const auto name = RegistrationRules::normalizeDisplayName(displayName);
            account = StoredAccount::pending(RegistrationRules::trim(nickname).toStdString(),
                name ? std::optional(name->toStdString()) : std::nullopt);
            // Saved before the server is asked: if the answer is lost or the program ends, the
            // next submit finds this attempt and sends the same one.
            co_await store->save(*account);
            if (m_current)
                setState(stateWith(account, true));
        }
        // From here on the stored attempt is the account of this operation.
        const core::UtcTime createdAt = co_await gateway->registerAccount(*account);
        const StoredAccount active = account->activate(createdAt);
        // The active account is stored before it is shown; if this save fails, the recovery below
        // reads back what the store really holds.
        co_await store->save(active);
        if (m_current)
            setState(stateWith(active, false));
    } catch (const std::logic_error &) {
        // Logic errors, including subclasses such as std::out_of_range, go to the awaiting caller
        // instead of into the state. The flag is released first, or later operations would be
        // ignored.
        m_running = false;
        throw;
    } catch (...) {
        // C++ forbids co_await inside a catch handler, so the exception is kept and the recovery
        // awaited after the block.
        failure = std::current_exception();
    }
    if (failure) {
        try {
            co_await recoverFromRegistration(failure, store, account);
        } catch (...) {
            m_running = false;
            throw;
        }
    }
    m_running = false;
}

// Sorts the failure into a refusal by the server, a wrong server address, or anything else, and
// publishes the state that fits. `store` is null if obtaining it was what failed, and `account` is
// empty if no attempt had been created.
QCoro::Task<void> AccountController::recoverFromRegistration(std::exception_ptr failure,
    std::shared_ptr<AccountStore> store, std::optional<StoredAccount> account)
{
    std::optional<RegistrationFailure> refused;
    bool misconfigured = false;
    try {
        // Rethrown only to sort it by type; the handlers just record the result, because the steps
        // that follow have to await.
        std::rethrow_exception(failure);
    } catch (const RegistrationFailure &e) {
        refused = e;
    } catch (const core::ApiConfigurationException &) {
        misconfigured = true;
    } catch (const std::exception &e) {
        qCWarning(lcAccounts) << "registration failed:" << e.what();
    } catch (...) {
        qCWarning(lcAccounts) << "registration failed";
    }

    if (refused && refused->code() == RegistrationFailure::kNicknameTaken && store) {
        // The nickname went to someone else: this attempt can never succeed, so a new submit
        // starts over with a new identifier and secret.
        bool cleared = true;
        try {
            co_await store->clear();
        } catch (const std::logic_error &) {
            throw;
        } catch (...) {
            cleared = false;
        }
        if (!cleared) {
            // The refused attempt is still stored, so it stays in the state too; a new submit
            // resends it and, if refused again, comes back to the clearing above.
            if (m_current)
                setState(stateWith(account, false, kClearFailed));
            co_return;
        }
        // With no account left, the next submit validates the form again and creates a new
        // attempt. Other refusals keep the account they were made for.
        account.reset();
    }
    if (refused) {
        if (m_current) {
            AccountState state = stateWith(account, false, refused->message());
            state.fieldErrors = refused->fieldErrors();
            setState(std::move(state));
        }
        co_return;
    }
    if (misconfigured) {
        if (m_current)
            setState(stateWith(account, false, kMisconfigured));
        co_return;
    }

    // Anything else (keychain, network, a lost answer): show what is stored now. A pending
    // attempt stays and is sent again, unchanged, by the next submit.
    std::optional<StoredAccount> loaded;
    std::exception_ptr loadFailure;
    try {
        // Sends a missing store down the same path as a failed load, ending in a failed state.
        if (!store)
            throw std::runtime_error("account store unavailable");
        auto reloaded = co_await store->load();
        loaded = std::move(reloaded);
    } catch (const std::logic_error &) {
        throw;
    } catch (...) {
        loadFailure = std::current_exception();
    }
    if (!m_current)
        co_return;
    if (loadFailure) {
        setState(State::failed(loadFailure));
        co_return;
    }
    // Evaluated before `loaded` is moved away. The store may already hold the active account
    // although the operation reported a failure; then no error is shown.
    const bool active = loaded && loaded->isActive();
    setState(stateWith(std::move(loaded), false,
        active ? std::nullopt : std::optional<std::string>(kAttemptKept)));
}

QCoro::Task<bool> AccountController::logout(bool localOnly)
{
    const AccountState *current = m_state.value();
    if (!m_current || m_running || !current)
        co_return false;
    // The id of an unfinished log-out comes first, so a retry completes that one; without either
    // id there is nothing to log out.
    const std::optional<std::string> accountId = current->logoutAccountId
        ? current->logoutAccountId
        : (current->account ? std::optional(current->account->id) : std::nullopt);
    if (!accountId)
        co_return false;

    const auto self = shared_from_this();
    m_running = true;
    // Once begun as local, a log-out stays local: a retry with localOnly false still uses the
    // revoked-device clean-up.
    const bool local = localOnly || current->localLogout;
    const std::optional<StoredAccount> account = current->account;
    AccountState busy = stateWith(account, true);
    busy.logoutAccountId = current->logoutAccountId;
    busy.localLogout = local;
    bool done = false;
    try {
        const auto cleanup
            = m_container.read(local ? revokedDeviceCleanupProvider : logoutCleanupProvider);
        const auto store = m_container.read(accountStoreProvider);
        setState(std::move(busy));
        // The order makes this resumable: the marker is written first and removed only after the
        // clean-up has succeeded. A stop in between leaves it for load() to find.
        co_await store->beginLogout(*accountId, local);
        co_await (*cleanup)(*accountId);
        co_await store->finishLogout();
        done = true;
    } catch (const std::exception &e) {
        // Whatever stopped the clean-up (the local index's own checks included) is this
        // log-out's failure: the marker stays and the user can try again.
        qCWarning(lcAccounts) << "log-out failed:" << e.what();
    } catch (...) {
        qCWarning(lcAccounts) << "log-out failed";
    }
    if (m_current) {
        if (done) {
            setState(AccountState {});
        } else {
            // The marker stays: the recovery screen finishes this same log-out.
            AccountState failed = stateWith(account, false, kLogoutFailed);
            // Carrying the id in the state lets the next logout() call retry, and makes
            // registerAccount() refuse until the log-out is finished.
            failed.logoutAccountId = accountId;
            failed.localLogout = local;
            setState(std::move(failed));
        }
    }
    m_running = false;
    co_return done;
}

QCoro::Task<void> AccountController::deviceRevoked()
{
    const AccountState *current = m_state.value();
    if (!m_current || m_running || !current || !current->account)
        co_return;

    const auto self = shared_from_this();
    m_running = true;
    // Copied before the state below drops the account it comes from.
    const std::string accountId = current->account->id;
    bool done = false;
    try {
        const auto cleanup = m_container.read(revokedDeviceCleanupProvider);
        const auto store = m_container.read(accountStoreProvider);
        setState(stateWith(std::nullopt, true)); // the home goes away at once
        // Marked as local, so a later retry through logout() picks the revoked-device clean-up
        // again.
        co_await store->beginLogout(accountId, true);
        co_await (*cleanup)(accountId);
        co_await store->finishLogout();
        done = true;
    } catch (const std::exception &e) {
        // As for a log-out: any failure leaves the marker for the recovery screen.
        qCWarning(lcAccounts) << "revocation clean-up failed:" << e.what();
    } catch (...) {
        qCWarning(lcAccounts) << "revocation clean-up failed";
    }
    if (m_current) {
        if (done) {
            setState(stateWith(std::nullopt, false, kRevoked));
        } else {
            AccountState failed = stateWith(std::nullopt, false, kRevokedCleanupFailed);
            // The failed state holds no account, so without this id logout() would have nothing to
            // retry.
            failed.logoutAccountId = accountId;
            failed.localLogout = true;
            setState(std::move(failed));
        }
    }
    m_running = false;
}

} // namespace accounts
