#pragma once

// The existing device's side of one link as the program runs it: the source checks against the
// PIN session captured at the start and the server's PIN state, the chat preparation, the link
// with a fresh key pair and link secret, and the approval that seals the account.

#include "existing_link_port.h"

namespace core::state {
class Container;
}

namespace devices {

// A port for one screen; its release wipes the key pair and stops every step still waiting.
ExistingLinkPort existingLinkPort(core::state::Container &container);

} // namespace devices
