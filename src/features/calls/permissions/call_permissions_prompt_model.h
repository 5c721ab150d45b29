#pragma once

#include "features/calls/permissions/call_permissions_view.h"

#include <QtQml/qqmlregistration.h>

namespace calls {

// The start-up prompt around the home: opens the permissions dialog on its own at most once for
// the life of the home, and, once the host remembers it was shown, once per installation.
class CallPermissionsPromptModel : public CallPermissionsView
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the root view")
    Q_PROPERTY(bool handled READ handled NOTIFY changed)

public:
    CallPermissionsPromptModel(core::state::Container &container, QObject *parent = nullptr);

    bool handled() const { return m_handled; }

    // One attempt: true when the dialog is to open now. `enabled`: the home of the active,
    // unlocked account is shown; `topmost`: nothing covers it; `foreground`: the application is
    // in front.
    Q_INVOKABLE bool attempt(bool enabled, bool topmost, bool foreground);

private:
    bool m_handled = false;
};

} // namespace calls
