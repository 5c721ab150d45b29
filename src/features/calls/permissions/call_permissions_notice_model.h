#pragma once

#include "features/calls/permissions/call_permissions_view.h"

#include <QtQml/qqmlregistration.h>

namespace calls {

// The reminder tile under the home's bar and in the settings' calls section. The settings keep
// showing it after the user dismissed the reminders; the home does not.
class CallPermissionsNoticeModel : public CallPermissionsView
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the page that shows the notice")
    Q_PROPERTY(bool inSettings READ inSettings CONSTANT)
    Q_PROPERTY(bool shown READ shown NOTIFY changed)
    Q_PROPERTY(QString subtitle READ subtitle NOTIFY changed)

public:
    CallPermissionsNoticeModel(
        core::state::Container &container, bool inSettings, QObject *parent = nullptr);

    bool inSettings() const { return m_inSettings; }
    bool shown() const;
    QString subtitle() const;

private:
    bool m_inSettings;
};

} // namespace calls
