#pragma once

// The new device's side of one link as the program runs it: fresh keys, the link created or
// joined, and the finish that opens the sealed account, completes the link, enrols this device's
// own protection, stores the account and opens its session, after which the root view shows the
// account's home.

#include "new_link_port.h"

namespace core::state {
class Container;
}

namespace devices {

// A port for one screen; its release cancels an enrollment still running and wipes the key pair,
// the link secret and the opened payload.
NewLinkPort newLinkPort(core::state::Container &container);

} // namespace devices
