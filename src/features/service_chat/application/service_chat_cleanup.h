#pragma once

// The service chat's step of removing an account's data from this computer.

namespace core::state {
class Container;
}

namespace service_chat {

// Fills in erasing this device's rows of the security-notice ledger (the file in the private chat
// directory); a ledger that was never written is left alone.
void installServiceChatCleanupSteps(core::state::Container &container);

} // namespace service_chat
