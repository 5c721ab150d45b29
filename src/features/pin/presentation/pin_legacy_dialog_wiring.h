#pragma once

// The four-digit PIN dialog's backend over the real services of the process.

#include <memory>
#include <string>

namespace core::state {
class Container;
}

namespace pin {

class PinLegacyDialogBackend;

// Each use reads the active account's device secret; the container outlives the backend.
std::shared_ptr<PinLegacyDialogBackend> makePinLegacyDialogBackend(
    core::state::Container &container, std::string accountId);

} // namespace pin
