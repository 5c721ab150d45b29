#pragma once

// The PIN lock's state holders and the three readers through which every other area takes its
// private copies of the session's secrets.

#include "core/crypto/secret_bytes.h"
#include "core/state/container.h"
#include "core/time/utc_time.h"
#include "features/pin/application/pin_session_controller.h"

#include <functional>
#include <memory>
#include <qcoro/qcorotask.h>
#include <string>

namespace core {
class KeyValueStore;
}

namespace pin {

// The controller; its session() is the current PinSession or none (locked). Watchers are
// rebuilt on every unlock and lock.
extern const core::state::Provider<PinSessionController> pinSessionProvider;

class PinCurtainController
{
public:
    bool shown() const { return m_shown; }
    bool show();
    bool hide();
    void setPublisher(std::function<void()> publish) { m_publish = std::move(publish); }

private:
    bool m_shown = false;
    std::function<void()> m_publish;
};
extern const core::state::Provider<PinCurtainController> pinCurtainProvider;

class PinNativeClient;
// The native PIN client bound to the library beside the program; its path is computed once, when
// the holder is first read.
extern const core::state::Provider<PinNativeClient> pinNativeClientProvider;

// The clock of the gate's idle lock and offline guard; the system clock unless overridden.
using PinIdleNow = std::function<core::UtcTime()>;
extern const core::state::Provider<PinIdleNow> pinIdleNowProvider;

// Whether a one-to-one call, or a group call that has not ended, is present: the idle lock waits
// while one is. The call areas set it; without them there is never a call.
class PinCallActivity
{
public:
    bool active() const { return m_oneToOne || m_group; }
    void setOneToOne(bool present);
    void setGroupRunning(bool running);
    void setPublisher(std::function<void()> publish) { m_publish = std::move(publish); }

private:
    void changed(bool &flag, bool value);
    bool m_oneToOne = false;
    bool m_group = false;
    std::function<void()> m_publish;
};
extern const core::state::Provider<PinCallActivity> pinCallActivityProvider;

// The keychain store every PIN record goes through.
extern const core::state::Provider<core::KeyValueStore> pinPreferencesProvider;

// Private copies for the holder building through `ref`: the copy is zeroed when that holder is
// rebuilt (any unlock or lock) or disposed. None when there is no session, it is another
// account's, or it lacks the item. PinProtocolFailure "sessionExpired" when the account's own
// session is disposed or its lease no longer valid.
std::shared_ptr<core::SecretBytes> pinProofFor(core::state::Ref &ref, const std::string &accountId);
std::shared_ptr<core::SecretBytes> pinGrantFor(core::state::Ref &ref, const std::string &accountId);
std::shared_ptr<core::SecretBytes> localPinKeyFor(
    core::state::Ref &ref, const std::string &accountId);

// "zemaro.pin.offer-dismissed.v1.<account>"
std::string pinOfferDismissedKey(const std::string &accountId);

// Raises the curtain, locks the session, awaits the chat lock and lowers the curtain; false when
// locking the chats failed.
QCoro::Task<bool> lockAccount(core::state::Container *container);

// Fills in the steps that log-out and revocation take from the PIN lock: the session's identity,
// the lock, and the clean-up index's deletion of every remembered scope.
void installPinCleanupSteps(core::state::Container &container);

} // namespace pin
