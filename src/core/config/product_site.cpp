/*
 * Builds web addresses by joining a path to the origin compiled in as VESK_SITE_ORIGIN, and
 * supplies the default opener, which passes them to the desktop.
 */
#include "core/config/product_site.h"

#include <QDesktopServices>

namespace core {

QUrl productSitePage(const QString &path)
{
    QString origin = QStringLiteral(VESK_SITE_ORIGIN);
    // Paths bring their own leading slash, so "/ru/terms" must not land behind a second one.
    if (origin.endsWith(u'/'))
        origin.chop(1);
    return QUrl(origin + path);
}

const state::Provider<UrlOpener> urlOpenerProvider {"urlOpener",
    [](state::Ref &) {
        return std::make_shared<UrlOpener>(
            [](const QUrl &url) { return QDesktopServices::openUrl(url); });
    },
    /*keepAlive=*/true};

} // namespace core
