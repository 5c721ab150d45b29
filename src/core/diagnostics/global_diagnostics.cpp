#include "core/diagnostics/global_diagnostics.h"

#include "core/diagnostics/client_diagnostics.h"
#include "core/diagnostics/sanitized_stack.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QThread>
#include <chrono>
#include <exception>
#include <optional>

namespace core {

namespace {

// Long enough for the three request time-outs of one report.
constexpr int kFatalWaitMs = 10'000;

std::shared_ptr<ClientDiagnostics> installed;
QtMessageHandler previousHandler = nullptr;
std::terminate_handler previousTerminate = nullptr;
bool reportingFatal = false;
bool reportingInterface = false;
std::optional<std::chrono::steady_clock::time_point> lastInterfaceReport;

QCoro::Task<> reportAndMark(std::shared_ptr<ClientDiagnostics> diagnostics, DiagnosticError error,
    DiagnosticStage stage, std::string stack, std::shared_ptr<bool> done)
{
    co_await diagnostics->report(std::move(error), stage, std::move(stack));
    *done = true;
}

// The process is about to end: send the report while the main loop still runs.
void reportBeforeExit(DiagnosticError error, DiagnosticStage stage, std::string stack)
{
    const auto diagnostics = installed;
    if (!diagnostics || reportingFatal || !QCoreApplication::instance()
        || QThread::currentThread() != QCoreApplication::instance()->thread())
        return;
    reportingFatal = true;
    auto done = std::make_shared<bool>(false);
    reportAndMark(diagnostics, std::move(error), stage, std::move(stack), done);
    const QDeadlineTimer deadline(kFatalWaitMs);
    while (!*done && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
}

// A warning the QML engine logs about a document of ours: a TypeError, a binding loop, a
// property that does not exist. The engine names the document as the message's file.
bool isInterfaceError(QtMsgType type, const QMessageLogContext &context)
{
    if (type != QtWarningMsg && type != QtCriticalMsg)
        return false;
    const QLatin1StringView file(context.file ? context.file : "");
    const QLatin1StringView category(context.category ? context.category : "");
    return file.endsWith(QLatin1StringView(".qml")) || file.endsWith(QLatin1StringView(".js"))
        || category == QLatin1StringView("qml") || category == QLatin1StringView("js");
}

// One report per interval: a failing binding logs on every evaluation, and the server takes
// each code once per release anyway.
void reportInterfaceError()
{
    const auto diagnostics = installed;
    if (!diagnostics || reportingInterface || !QCoreApplication::instance()
        || QThread::currentThread() != QCoreApplication::instance()->thread())
        return;
    const auto now = std::chrono::steady_clock::now();
    if (lastInterfaceReport && now - *lastInterfaceReport < ClientDiagnostics::kRetryAfter)
        return;
    lastInterfaceReport = now;
    reportingInterface = true; // whatever the report logs on its way is not reported again
    // The message text stays out of the report: it may quote user data.
    diagnostics->report(std::make_exception_ptr(std::runtime_error("interface error")),
        DiagnosticStage::toolkitError, captureStackTrace());
    reportingInterface = false;
}

void handleMessage(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type == QtFatalMsg) {
        // The message text stays out of the report: it may quote user data.
        reportBeforeExit(std::make_exception_ptr(std::runtime_error("fatal toolkit message")),
            DiagnosticStage::toolkitError, captureStackTrace());
        return; // Qt ends the process
    }
    if (isInterfaceError(type, context))
        reportInterfaceError();
    // Still printed: the local log is where a developer reads the interface's own errors.
    if (previousHandler)
        previousHandler(type, context, message);
}

void handleTerminate()
{
    std::exception_ptr error = std::current_exception();
    if (!error)
        error = std::make_exception_ptr(std::runtime_error("terminate"));
    reportBeforeExit(error, DiagnosticStage::unhandledAsync, captureStackTrace());
    if (previousTerminate)
        previousTerminate();
    std::abort();
}

QCoro::Task<> runDetached(QCoro::Task<> task)
{
    std::exception_ptr error;
    std::string stack;
    try {
        co_await std::move(task);
    } catch (...) {
        error = std::current_exception();
        stack = captureStackTrace();
    }
    if (const auto diagnostics = installed; error && diagnostics)
        co_await diagnostics->report(error, DiagnosticStage::unhandledAsync, std::move(stack));
}

} // namespace

void installGlobalDiagnostics(std::shared_ptr<ClientDiagnostics> diagnostics)
{
    const bool first = !installed;
    installed = std::move(diagnostics);
    if (!first)
        return;
    previousHandler = qInstallMessageHandler(handleMessage);
    previousTerminate = std::set_terminate(handleTerminate);
}

void detach(QCoro::Task<> task)
{
    runDetached(std::move(task));
}

} // namespace core
