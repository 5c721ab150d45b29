#include "root_controller.h"

#include "core/notifications/push_registration.h"
#include "core/state/container.h"
#include "core/storage/storage_failure_diagnostics.h"
#include "features/accounts/application/account_providers.h"
#include "features/accounts/application/device_revocation_observer.h"
#include "features/accounts/application/diagnostic_device_observer.h"
#include "features/accounts/presentation/account_state_watch.h"
#include "features/accounts/presentation/logout_button_model.h"
#include "features/accounts/presentation/registration_screen_model.h"
#include "features/history/presentation/history_gate_model.h"
#include "features/photos/presentation/profile_screen_model.h"
#include "features/settings/application/settings_providers.h"
#include "features/settings/presentation/settings_screen_model.h"

#include <QGuiApplication>
#include <QPalette>
#include <QQmlEngine>

namespace app {

struct RootController::Watches
{
    Watches(core::state::Container &container, RootController *owner)
        : account(container, owner, [owner] { owner->refresh(); })
        , settings(container.read(settings::settingsControllerProvider))
    {
        // The observers live as long as the root view, in this order. The locked-notice
        // monitor of the service chat joins them with its area.
        observers.push_back(container.listen<accounts::DiagnosticDeviceObserver>(
            accounts::diagnosticDeviceObserverProvider, [](auto) {}));
        observers.push_back(container.listen<core::PushRegistrationObserver>(
            core::pushRegistrationObserverProvider, [](auto) {}));
        // Every request of the shared client is watched for the answer that this device was
        // revoked.
        observers.push_back(container.listen<accounts::DeviceRevocationObserver>(
            accounts::deviceRevocationObserverProvider, [](auto) {}));
    }

    accounts::AccountStateWatch account;
    std::shared_ptr<settings::SettingsController> settings;
    std::vector<core::state::Subscription> observers;
};

namespace {

RootInputs inputsFrom(const accounts::AccountController::State &state)
{
    RootInputs inputs;
    if (state.isLoading())
        return inputs;
    if (state.hasError()) {
        inputs.load = RootInputs::AccountLoad::Failed;
        inputs.storageFailureCode
            = QString::fromStdString(core::StorageFailureDiagnostics::code(state.error()));
        return inputs;
    }
    const accounts::AccountState &value = *state.value();
    inputs.load = RootInputs::AccountLoad::Loaded;
    inputs.hasAccount = value.account.has_value();
    inputs.accountActive = value.account && value.account->isActive();
    inputs.accountId = value.account ? QString::fromStdString(value.account->id) : QString();
    inputs.busy = value.busy;
    inputs.logoutPending = value.logoutAccountId.has_value();
    // TODO: the lock curtain and the PIN session come from the PIN lock area; without it there
    // is neither, and the PIN gate slot stays empty.
    return inputs;
}

bool systemIsDark()
{
    return QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
}

} // namespace

RootController::RootController(core::state::Container &container, QObject *parent)
    : QObject(parent)
    , m_container(container)
{
    m_watches = std::make_unique<Watches>(container, this);
    connect(m_watches->settings.get(), &settings::SettingsController::settingsChanged, this,
        &RootController::refresh);
    connect(&m_rootModel, &RootViewModel::retryRequested, this, [this] {
        // The storage-error page's retry: the account state is read again from the keychain.
        m_container.invalidate(accounts::accountControllerProvider);
        m_container.read(accounts::accountControllerProvider);
    });
    refresh();
}

RootController::~RootController() = default;

void RootController::refresh()
{
    if (!m_watches) // a change reported while the watches are still being set up
        return;
    const auto controller = m_watches->account.controller();
    m_rootModel.setInputs(controller ? inputsFrom(controller->state()) : RootInputs {});
    const settings::AppSettings &chosen = m_watches->settings->settings();
    const bool dark = chosen.theme == settings::ThemePreference::Dark
        || (chosen.theme == settings::ThemePreference::System && systemIsDark());
    m_rootModel.setAppearance(dark, chosen.textScale);
}

namespace {

// The page owns its view-model; the engine must not collect it as its own.
template <typename Model> Model *ownedByPage(Model *model)
{
    QQmlEngine::setObjectOwnership(model, QQmlEngine::CppOwnership);
    return model;
}

} // namespace

QObject *RootController::registrationModel(QObject *owner)
{
    auto *model = ownedByPage(new accounts::RegistrationScreenModel(m_container, owner));
    connect(model, &accounts::RegistrationScreenModel::pageRequested, &m_rootModel,
        &RootViewModel::pageRequested);
    return model;
}

QObject *RootController::logoutRecoveryModel(QObject *owner)
{
    return ownedByPage(
        new accounts::LogoutButtonModel(m_container, /*resume=*/true, /*localOnly=*/false, owner));
}

QObject *RootController::settingsModel(QObject *owner)
{
    auto *model = ownedByPage(new settings::SettingsScreenModel(m_container, owner));
    connect(model, &settings::SettingsScreenModel::pageRequested, &m_rootModel,
        &RootViewModel::pageRequested);
    return model;
}

QObject *RootController::profileModel(QObject *owner)
{
    return ownedByPage(new photos::ProfileScreenModel(m_container, owner));
}

QObject *RootController::historyGateModel(QObject *owner)
{
    auto *model = ownedByPage(new history::HistoryGateModel(m_container, owner));
    connect(model, &history::HistoryGateModel::devicesRequested, &m_rootModel,
        [this] { emit m_rootModel.pageRequested(QStringLiteral("devices")); });
    return model;
}

} // namespace app
