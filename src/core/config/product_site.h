#pragma once

// The product web site (terms, privacy policy, account deletion), fixed when the program is
// built like the API origin, and the one way screens open its pages in the browser.

#include "core/state/provider.h"

#include <QString>
#include <QUrl>
#include <functional>

namespace core {

// The site's page at `path` ("/ru/terms").
QUrl productSitePage(const QString &path);

// Opens a page in the system browser; false when the desktop refused. Tests replace it.
using UrlOpener = std::function<bool(const QUrl &)>;
extern const state::Provider<UrlOpener> urlOpenerProvider;

} // namespace core
