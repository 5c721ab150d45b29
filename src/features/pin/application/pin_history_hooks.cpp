/*
 * Creates both holders around an empty std::function, so a reader must test the function inside
 * the holder, not just the pointer, before calling it.
 */
#include "features/pin/application/pin_history_hooks.h"

namespace pin {

const core::state::Provider<PinHistoryOpener> pinHistoryOpenerProvider {
    "pinHistoryOpener", [](core::state::Ref &) { return std::make_shared<PinHistoryOpener>(); }};

const core::state::Provider<PinHistoryBindingFactory> pinHistoryBindingProvider {
    "pinHistoryBinding",
    [](core::state::Ref &) { return std::make_shared<PinHistoryBindingFactory>(); }};

} // namespace pin
