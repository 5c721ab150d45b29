#pragma once

namespace core::state {
class Container;
}

namespace app {

// The alert feature beside the chat engine: the account runtime that keeps this device able to
// receive alerts (built with each chat service), and the account's alert inbox.
void installEmergencyRuntime(core::state::Container &container);

} // namespace app
