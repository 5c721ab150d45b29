#pragma once

// The chat engine's holders as App assembles them: the chat service from the active account,
// its PIN session and the history key; the inbox's reach into notifications, settings, the
// contact requests and the service chat; the stop when the PIN session ends.

#include "features/settings/domain/app_settings.h"

#include <exception>
#include <optional>

namespace core::state {
class Container;
}

namespace app {

// Call before the chat holders are first read.
void installChatService(core::state::Container &container);
// The settings as they stand; none before they are loaded or when they cannot be read.
std::optional<settings::AppSettings> currentSettings(core::state::Container *container);
// A chat failure that says the history was destroyed sends the account back through the
// history gate; any other failure is left to whoever reported it.
void noteHistoryFailure(core::state::Container *container, std::exception_ptr failure);
void installChatInbox(core::state::Container &container);
void installServiceChat(core::state::Container &container);
// After the start-up values are in: the root's watch of the locked security notice monitor,
// for the life of the process.
void watchLockedSecurityNotices(core::state::Container &container);

} // namespace app
