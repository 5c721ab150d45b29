/*
 * Validates the origin compiled into the program each time it is resolved, and returns it
 * unchanged, so a trailing "/" stays.
 */
#include "core/config/api_config.h"

#include <QUrl>

namespace core {

void ApiConfig::checkOrigin(const std::string &origin)
{
    // Strict mode makes malformed text invalid, where the tolerant default would try to repair it.
    const QUrl url(QString::fromStdString(origin), QUrl::StrictMode);
    // The order matters only for which check reports first; all must hold.
    if (!url.isValid() || url.isRelative())
        throw ApiConfigurationException();
    if (url.host().isEmpty())
        throw ApiConfigurationException();
    if (!url.userInfo().isEmpty())
        throw ApiConfigurationException();
    // A bare "?" with nothing after it counts as a query too.
    if (url.hasQuery())
        throw ApiConfigurationException();
    if (url.hasFragment())
        throw ApiConfigurationException();
    if (!url.path().isEmpty() && url.path() != QStringLiteral("/"))
        throw ApiConfigurationException();
    if (url.scheme() != QStringLiteral("https"))
        throw ApiConfigurationException();
}

std::string ApiConfig::resolve()
{
    const std::string origin = VESK_API_ORIGIN;
    checkOrigin(origin);
    return origin;
}

} // namespace core
