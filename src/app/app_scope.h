#pragma once

// App's root state scope: one container for the life of the process, with the values fixed at
// start-up put in before anything reads them.

#include "core/state/container.h"

#include <chrono>
#include <functional>
#include <memory>

class QObject;

namespace core {
class ClientDiagnostics;
}

namespace app {

core::state::Container &rootContainer();

// Closes `container` when the application leaves its event loop, while the application object
// still exists, then runs what the closing set off (deferred deletes, resumed waits, closing
// steps) until the loop stays quiet or `limit` passes: the root container is a static that
// would otherwise go after the application. Holds while `context` lives.
void closeWhenQuitting(core::state::Container &container, QObject *context,
    std::chrono::milliseconds limit = std::chrono::seconds(2));

// A step run when the application quits, before `closeWhenQuitting` closes the container: what
// must still reach the server goes out then. Dropped when `context` goes.
void beforeClosing(QObject *context, std::function<void()> step);

// In a development build started by scripts/run: the shared HTTP client talks to the stand-in
// server and trusts only its CA. Does nothing in a release build.
void applyDevelopmentServer(core::state::Container &container);

// The diagnostics of this build: on the build's origin, or on the development server when
// applyDevelopmentServer found one.
std::shared_ptr<core::ClientDiagnostics> createDiagnosticsForThisBuild();

} // namespace app
