#pragma once

// Fills the hooks, steps and holder overrides through which one area reaches another, as the
// program runs them. Tests of whole roads call this too, so that a step the program lacks
// cannot hide behind one a test installs itself.

namespace core::state {
class Container;
}

namespace app {

// Once per container, before any of the account's holders is first read.
void installAppWiring(core::state::Container &container);

} // namespace app
