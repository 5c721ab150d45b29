#pragma once

// The media engine as the call screens see it. App installs the engine's; until then every
// step of it fails and the screens say so.

#include "core/state/provider.h"
#include "features/calls/screens/call_screen_port.h"

namespace calls {

extern const core::state::Provider<CallMediaEngine> callMediaEngineProvider;

} // namespace calls
