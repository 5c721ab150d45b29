/*
 * Turns the two development settings into a usable server or a reason for refusing them, checking
 * the origin before the file is read.
 */
#include "development_server.h"

#include "core/config/api_config.h"

#include <QFile>
#include <QUrl>

namespace app {

std::optional<DevelopmentServer> developmentServerFrom(
    const QString &origin, const QString &caFile, QString *problem)
{
    // Only both empty counts as not configured; one without the other goes on to the checks.
    if (origin.isEmpty() && caFile.isEmpty())
        return std::nullopt;
    try {
        core::ApiConfig::checkOrigin(origin.toStdString());
    } catch (const core::ApiConfigurationException &) {
        *problem = QStringLiteral("the development origin is not an https origin");
        return std::nullopt;
    }
    const QString host = QUrl(origin).host();
    if (host != QLatin1String("127.0.0.1") && host != QLatin1String("localhost")) {
        *problem = QStringLiteral("the development origin must be on this machine");
        return std::nullopt;
    }
    // Reads at most 1 MiB. A file that fails to open gives an empty list and so meets the same
    // refusal as one with two certificates.
    QFile file(caFile);
    const auto certificates = file.open(QIODevice::ReadOnly)
        ? QSslCertificate::fromData(file.read(1 << 20), QSsl::Pem)
        : QList<QSslCertificate>();
    if (certificates.size() != 1 || certificates.front().isNull()) {
        *problem = QStringLiteral("the development CA file must hold one certificate");
        return std::nullopt;
    }
    return DevelopmentServer {origin, certificates.front()};
}

} // namespace app
