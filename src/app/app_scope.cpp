#include "app_scope.h"

#include "core/diagnostics/client_diagnostics.h"
#include "core/network/http_client_provider.h"
#include "development_server.h"

#include <QLoggingCategory>
#include <QSslConfiguration>
#include <QUrl>

Q_LOGGING_CATEGORY(lcScope, "app.scope")

namespace app {

namespace {

// What applyDevelopmentServer found, for the diagnostics made later in the start-up.
std::optional<std::pair<QUrl, QSslConfiguration>> &developmentTarget()
{
    static std::optional<std::pair<QUrl, QSslConfiguration>> target;
    return target;
}

} // namespace

core::state::Container &rootContainer()
{
    static core::state::Container container;
    return container;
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
    tls.setCaCertificates({server->authority});
    developmentTarget() = std::pair(QUrl(server->origin), tls);
    container.overrideWith(core::httpClientProvider, [origin = server->origin, tls](auto &) {
        return core::makeSharedHttpClient(QUrl(origin), tls);
    });
#endif
}

std::shared_ptr<core::ClientDiagnostics> createDiagnosticsForThisBuild()
{
    if (const auto &target = developmentTarget())
        return core::createClientDiagnostics(target->first, target->second);
    return core::createClientDiagnostics();
}

} // namespace app
