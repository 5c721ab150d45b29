#pragma once

// Development builds may be pointed at the stand-in server that scripts/run starts: its origin
// and the one CA it made. Release builds never read this; they use the origin fixed at
// configure time and the system's certificate authorities.

#include <QSslCertificate>
#include <QString>
#include <optional>

namespace app {

struct DevelopmentServer
{
    QString origin;
    QSslCertificate authority;
};

// From VESK_DEV_API_ORIGIN and VESK_DEV_CA_FILE. nullopt when neither is set; nullopt with
// `problem` set when they are set but unusable (an origin that is not https on the loopback
// address, a CA file that does not hold exactly one certificate).
std::optional<DevelopmentServer> developmentServerFrom(
    const QString &origin, const QString &caFile, QString *problem);

} // namespace app
