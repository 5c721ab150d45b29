#pragma once

// App's root state scope: one container for the life of the process, with the values fixed at
// start-up put in before anything reads them.

#include "core/state/container.h"

#include <memory>

namespace core {
class ClientDiagnostics;
}

namespace app {

core::state::Container &rootContainer();

// In a development build started by scripts/run: the shared HTTP client talks to the stand-in
// server and trusts only its CA. Does nothing in a release build.
void applyDevelopmentServer(core::state::Container &container);

// The diagnostics of this build: on the build's origin, or on the development server when
// applyDevelopmentServer found one.
std::shared_ptr<core::ClientDiagnostics> createDiagnosticsForThisBuild();

} // namespace app
