#pragma once

// The order in which the application comes up once the keychain probe has passed. Nothing here
// fails: the steps that may fail are guarded, the others swallow their own failures, so start-up
// always reaches the root view.

#include "features/settings/domain/app_settings.h"

#include <functional>
#include <memory>
#include <qcoro/qcorotask.h>

namespace core {
class ClientDiagnostics;
namespace state {
class Container;
}
} // namespace core

namespace app {

// The process-wide services start-up brings up, replaceable in tests.
struct StartUpServices
{
    std::function<void()> listenForSessionLocks;
    std::function<std::shared_ptr<core::ClientDiagnostics>()> createDiagnostics;
    std::function<void(std::shared_ptr<core::ClientDiagnostics>)> installErrorHooks;
    // Started, not awaited: removes temporary photo files left by earlier runs.
    std::function<void()> startPhotoCleanup;
    std::function<QCoro::Task<>()> initializeNotifications; // never fails
    std::function<QCoro::Task<>()> initializeTray; // may fail; ignored
    std::function<void()> registerLicences;
};

struct StartUpResult
{
    settings::AppSettings settings;
    std::shared_ptr<core::ClientDiagnostics> diagnostics;
};

// Steps 1 to 10: lock listener, diagnostics and error hooks, notifications, tray, licences,
// the settings from the keychain, start at log-in restored. The settings store and the
// start-at-login clients come from `container`.
QCoro::Task<StartUpResult> runStartUp(core::state::Container &container, StartUpServices services);

// Step 11's overrides: the loaded settings and the one diagnostics object, put into the root
// scope before anything reads them.
void installStartUpValues(core::state::Container &container, const StartUpResult &result);

} // namespace app
