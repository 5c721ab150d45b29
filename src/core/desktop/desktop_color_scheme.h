#pragma once

// The desktop's light or dark appearance, followed while the program runs, for the "system"
// theme.

#include "core/state/provider.h"

#include <QObject>
#include <QString>
#include <memory>

namespace core {

class DesktopColorScheme : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;
    virtual bool dark() const = 0;

signals:
    // Only when dark() changed.
    void darkChanged();
};

// The freedesktop portal's "color-scheme" setting, read at once (without waiting) and followed
// through its change signal; where the desktop states no preference, or has no portal, the
// application palette decides, and its changes are followed too. `connectionName` names a
// connection made with QDBusConnection::connectToBus (tests); empty means the session bus.
std::shared_ptr<DesktopColorScheme> portalColorScheme(const QString &connectionName = {});

extern const state::Provider<DesktopColorScheme> desktopColorSchemeProvider;

} // namespace core
