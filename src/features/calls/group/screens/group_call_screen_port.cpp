#include "features/calls/group/screens/group_call_screen_port.h"

namespace calls {

// The group call controller fills this in; until then the group screens show nothing.
const core::state::Provider<GroupCallScreenPort> groupCallScreenPortProvider {
    "groupCallScreenPort",
    [](core::state::Ref &) -> std::shared_ptr<GroupCallScreenPort> { return nullptr; },
    /*keepAlive=*/true};

} // namespace calls
