#include "start_up.h"

#include "core/diagnostics/client_diagnostics.h"
#include "core/diagnostics/global_diagnostics.h"
#include "core/state/container.h"
#include "features/accounts/application/account_providers.h"
#include "features/settings/application/settings_providers.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcStartUp, "app.start_up")

namespace app {

QCoro::Task<StartUpResult> runStartUp(core::state::Container &container, StartUpServices services)
{
    services.listenForSessionLocks();
    auto diagnostics = services.createDiagnostics();
    services.installErrorHooks(diagnostics);
    // Only now: the files sit in the account's private folder, which the keychain probe vouched
    // for, and a failure of the clean-up can be reported.
    services.startPhotoCleanup();
    co_await services.initializeNotifications();
    try {
        co_await services.initializeTray();
    } catch (const std::exception &e) {
        // A desktop without a tray still gets notifications, settings and start at log-in.
        qCInfo(lcStartUp) << "no tray icon:" << e.what();
    }
    services.registerLicences();

    const auto store = container.read(settings::settingsStoreProvider);
    settings::AppSettings loaded = co_await store->load();

    try {
        const auto windows = container.read(settings::windowsAutostartProvider);
        co_await windows->apply(loaded.startWithWindows);
    } catch (const std::exception &) { }
    try {
        const auto autostart = container.read(settings::macosAutostartProvider);
        co_await autostart->restoreEnabled(loaded.startWithMacos);
    } catch (const std::exception &) {
        // Not shown at start: the settings screen still shows the stored choice, and the next
        // change there tries again.
        qCInfo(lcStartUp) << "start at log-in was not restored";
    }
    co_return StartUpResult {std::move(loaded), std::move(diagnostics)};
}

void installStartUpValues(core::state::Container &container, const StartUpResult &result)
{
    container.overrideWithValue(settings::initialSettingsProvider,
        std::make_shared<settings::AppSettings>(result.settings));
    container.overrideWithValue(core::clientDiagnosticsProvider, result.diagnostics);
}

} // namespace app
