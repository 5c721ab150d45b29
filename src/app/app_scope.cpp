/*
 * Holds the root container and takes it down while the application object still exists. On
 * aboutToQuit the registered closing steps run, the container closes, and a nested event loop then
 * lets the work they set off finish. In a development build the chosen server is also kept in a
 * static, so that the HTTP client and the diagnostics use the same origin and TLS settings.
 */
#include "app_scope.h"

#include "core/diagnostics/client_diagnostics.h"
#include "core/network/http_client_provider.h"
#include "development_server.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLoggingCategory>
#include <QPointer>
#include <QSslConfiguration>
#include <QTimer>
#include <QUrl>
#include <vector>

Q_LOGGING_CATEGORY(lcScope, "app.scope")

namespace app {

namespace {

// What applyDevelopmentServer found, for the diagnostics made later in the start-up.
std::optional<std::pair<QUrl, QSslConfiguration>> &developmentTarget()
{
    static std::optional<std::pair<QUrl, QSslConfiguration>> target;
    return target;
}

// Counts queued calls and deferred deletes, what closing steps run on: resumed waits, results
// from worker threads (the vault's last transaction). A window's own repaints do not count.
class EventCounter : public QObject
{
public:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::MetaCall || event->type() == QEvent::DeferredDelete)
            ++count;
        // False passes the event on to its receiver; the filter just counts.
        return false;
    }
    qint64 count = 0;
};

// Runs the event loop until a whole quiet period passes without such an event, or until
// `limit`.
void drain(std::chrono::milliseconds limit)
{
    constexpr int kQuietMs = 50;
    EventCounter counter;
    QCoreApplication::instance()->installEventFilter(&counter);
    QEventLoop loop;
    QElapsedTimer clock;
    clock.start();
    // No count equals -1, so the first tick cannot take the loop for quiet. With no events at all,
    // the tick at 50 ms sets seen to 0 and the one at 100 ms finds 0 again and quits.
    qint64 seen = -1;
    QTimer check;
    check.setInterval(kQuietMs);
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        // Sent before the comparison, so that a delete carried out here raises the count and,
        // within the limit, earns another quiet period.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        if (counter.count == seen || clock.elapsed() >= limit.count())
            loop.quit();
        seen = counter.count;
    });
    check.start();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    loop.exec();
    QCoreApplication::instance()->removeEventFilter(&counter);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

struct ClosingStep
{
    // Turns null when the context is destroyed, so a step that captured it is not run afterwards.
    QPointer<QObject> context;
    std::function<void()> step;
};

std::vector<ClosingStep> &closingSteps()
{
    static std::vector<ClosingStep> steps;
    return steps;
}

} // namespace

void beforeClosing(QObject *context, std::function<void()> step)
{
    auto &steps = closingSteps();
    // Clears out steps of destroyed contexts at each registration; otherwise the list would grow
    // with every short-lived context until the application quits.
    std::erase_if(steps, [](const ClosingStep &s) { return !s.context; });
    steps.push_back({context, std::move(step)});
}

core::state::Container &rootContainer()
{
    static core::state::Container container;
    return container;
}

void closeWhenQuitting(
    core::state::Container &container, QObject *context, std::chrono::milliseconds limit)
{
    QObject::connect(
        QCoreApplication::instance(), &QCoreApplication::aboutToQuit, context, [&container, limit] {
            // A container that somebody closed earlier also skips the closing steps.
            if (container.closed())
                return;
            qCInfo(lcScope) << "closing the root state before the application goes";
            // The list is taken out before the loop, so a step that calls beforeClosing cannot
            // invalidate the iteration; what it adds lands in the fresh list and is not run here.
            for (auto &step : std::exchange(closingSteps(), {})) {
                // Checked right before the call, since an earlier step may have destroyed this
                // context.
                if (step.context)
                    step.step();
            }
            // Steps that wait for something have merely started by now; their remainder resumes in
            // drain, with the container already closed.
            container.close();
            drain(limit);
        });
}

void applyDevelopmentServer([[maybe_unused]] core::state::Container &container)
{
#ifdef VESK_DEVELOPMENT_BUILD
    QString problem;
    const auto server = developmentServerFrom(qEnvironmentVariable("VESK_DEV_API_ORIGIN"),
        qEnvironmentVariable("VESK_DEV_CA_FILE"), &problem);
    if (!server) {
        if (!problem.isEmpty())
            qCCritical(lcScope) << "development server ignored:" << problem;
        return;
    }
    qCInfo(lcScope) << "talking to the development server at" << server->origin;
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    // Replaces the whole authority list of the default configuration instead of adding to it.
    tls.setCaCertificates({server->authority});
    developmentTarget() = std::pair(QUrl(server->origin), tls);
    container.overrideWith(core::httpClientProvider, [origin = server->origin, tls](auto &ref) {
        return core::buildSharedHttpClient(
            ref, [origin] { return origin.toStdString(); }, tls);
    });
#endif
}

std::shared_ptr<core::ClientDiagnostics> createDiagnosticsForThisBuild()
{
    // Depends on applyDevelopmentServer having run; before that the target is empty and the
    // build's own origin is used.
    if (const auto &target = developmentTarget())
        return core::createClientDiagnostics(target->first, target->second);
    return core::createClientDiagnostics();
}

} // namespace app
