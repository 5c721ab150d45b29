#include "core/notifications/push_registration.h"

#include "core/state/container.h"

namespace core {

const state::Provider<bool> pushRegistrationEnabledProvider {
    "pushRegistrationEnabled", [](state::Ref &) { return std::make_shared<bool>(false); }};

const state::Provider<PushRegistrationObserver> pushRegistrationObserverProvider {
    "pushRegistrationObserver", [](state::Ref &ref) {
        // Nothing is wired while the switch is off; a token would go out with the host's
        // platform word.
        (void)*ref.watch(pushRegistrationEnabledProvider);
        return std::make_shared<PushRegistrationObserver>();
    }};

} // namespace core
