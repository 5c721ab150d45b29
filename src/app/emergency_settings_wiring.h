#pragma once

#include <QObject>
#include <memory>

namespace core::state {
class Container;
}
namespace emergency {
class EmergencySettingsScreenModel;
}

namespace app {

// The alert settings screen of the active account and its PIN session. The editor is made at
// the first operation from the program's holders; the screen closes itself and asks to leave
// when the account or the session changes.
emergency::EmergencySettingsScreenModel *makeEmergencySettingsModel(
    core::state::Container &container, QObject *owner);

// Makes a panic PIN registrable only against settings that exist: PIN management calls this
// before it registers one.
void installEmergencyPanicPreparer(core::state::Container &container);

} // namespace app
