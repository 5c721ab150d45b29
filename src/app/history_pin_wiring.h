#pragma once

// The history reaches the PIN lock only through its own narrow holders; App fills them from the
// PIN session here, so that neither area links the other.

namespace core::state {
class Container;
}

namespace app {

// Overrides the history's PIN session and PIN record holders with the PIN lock's. Call before
// either holder is first read.
void installHistoryPinAccess(core::state::Container &container);

} // namespace app
