#pragma once

// The media engine as the call screens see it: the device monitor and the call media of
// mediaDevicesProvider and WebRtcMedia. Tests substitute their own.

#include "core/state/provider.h"
#include "features/calls/screens/call_screen_port.h"

namespace calls {

extern const core::state::Provider<CallMediaEngine> callMediaEngineProvider;

} // namespace calls
