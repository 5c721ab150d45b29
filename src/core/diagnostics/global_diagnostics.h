#pragma once

#include <memory>
#include <qcoro/qcorotask.h>

namespace core {

class ClientDiagnostics;

// Routes failures that nothing else caught to diagnostics: Qt's fatal messages and the QML
// engine's errors in our documents (stage toolkitError; interface errors at most once a minute,
// and still printed), exceptions that reach std::terminate and failures escaping detached tasks
// (stage unhandledAsync). Fatal paths wait a bounded time for the report before the process
// ends. Called once at start-up; a later call replaces the instance.
void installGlobalDiagnostics(std::shared_ptr<ClientDiagnostics> diagnostics);

// Runs a task that nobody awaits; a failure escaping it is reported instead of being lost.
void detach(QCoro::Task<> task);

} // namespace core
