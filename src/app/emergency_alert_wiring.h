#pragma once

namespace core::state {
class Container;
}

namespace app {

// Gives the PIN gate the alert material builder of the emergency area: a panic unlock then
// sends real alerts to the recipients of the account's settings.
void installEmergencyAlerts(core::state::Container &container);

} // namespace app
