#pragma once

// The devices screen's links to the rest of the program: the account's device list holder, the
// devices client on the shared HTTP client, and the account's log-out.

#include "devices_screen_port.h"

namespace core::state {
class Container;
}

namespace devices {

DevicesScreenPort devicesScreenPort(core::state::Container &container);

} // namespace devices
