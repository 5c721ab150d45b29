#pragma once

// What the group call screens read in the program besides the controller: the account, the PIN
// lock, the profile and the contacts.

#include "features/calls/group/screens/group_call_screen_context.h"

#include <memory>

namespace core::state {
class Container;
}

namespace app {

std::shared_ptr<calls::GroupCallScreenContext> groupCallScreenContext(
    core::state::Container &container);

} // namespace app
