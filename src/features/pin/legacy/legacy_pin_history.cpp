/*
 * Provides an empty std::function as the default factory, which throws if called.
 */
#include "features/pin/legacy/legacy_pin_history.h"

namespace pin {

const core::state::Provider<PinLegacyHistoryFactory> pinLegacyHistoryProvider {"pinLegacyHistory",
    [](core::state::Ref &) { return std::make_shared<PinLegacyHistoryFactory>(); }};

} // namespace pin
