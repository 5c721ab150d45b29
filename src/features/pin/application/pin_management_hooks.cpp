/*
 * Creates both holders around empty functions; a caller must test the function itself before use,
 * since the pointer to the holder is set.
 */
#include "features/pin/application/pin_management_hooks.h"

namespace pin {

const core::state::Provider<PinUnprotectedOpenerFactory> pinUnprotectedOpenerProvider {
    "pinUnprotectedOpener",
    [](core::state::Ref &) { return std::make_shared<PinUnprotectedOpenerFactory>(); }};

const core::state::Provider<PinPanicPreparer> pinPanicPreparerProvider {
    "pinPanicPreparer", [](core::state::Ref &) { return std::make_shared<PinPanicPreparer>(); }};

} // namespace pin
