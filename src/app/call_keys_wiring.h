#pragma once

// Ties the call keys to the areas around them: the preparation reads the account, its PIN
// session, the contacts and the chat engine; the chat engine forgets a peer's call keys when it
// pauses the peer; log-out, contact removal and the inbox scope reach the keys and the
// preparation.

#include "features/calls/controller/call_identity.h"

#include <qcoro/qcorotask.h>
#include <string>

namespace core::state {
class Container;
}

namespace app {

// After installChatService, whose chat stop it runs before.
void installCallKeys(core::state::Container &container);

// The chat's identity for calls with the peer, through the chat engine of the moment (what
// callIdentityProvider yields once App installs it).
QCoro::Task<calls::CallIdentity> chatCallIdentity(core::state::Container *c, std::string peerId);

// The chat engine's onCallTrustRemoved: forgets the peer's call keys when there are any.
QCoro::Task<void> forgetCallKeys(core::state::Container *container, std::string peerId);

// "contacts.updated": the preparation checks the mutual contacts again, when it exists.
void checkCallKeys(core::state::Container *container);
// The inbox scope's lifecycle: start, and stop when paused, hidden or gone.
void startCallKeyPreparation(core::state::Container &container);
void stopCallKeyPreparation(core::state::Container &container);

} // namespace app
