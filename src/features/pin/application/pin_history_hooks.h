#pragma once

// The history's part in the PIN lock's recovery and configuration. This area does not link the
// history: App fills both holders from it. By default there is no history to open or wrap.

#include "core/state/provider.h"
#include "features/pin/application/pin_configuration_service.h"
#include "features/pin/application/pin_protocol_recovery.h"

#include <functional>
#include <memory>
#include <string>

namespace pin {

// Opens and disposes the account's history key under a new PIN identity (empty: none).
extern const core::state::Provider<PinHistoryOpener> pinHistoryOpenerProvider;

// The binding of the account's open history key for a configuration (empty: none).
using PinHistoryBindingFactory
    = std::function<std::shared_ptr<PinHistoryBinding>(std::string accountId)>;
extern const core::state::Provider<PinHistoryBindingFactory> pinHistoryBindingProvider;

} // namespace pin
