#pragma once

#include "core/state/provider.h"

namespace core {

// Remote push is switched off on this platform: the switch reads false, and the observer that
// would register a push token returns at once without building anything, asking anything or
// reporting anything.
extern const state::Provider<bool> pushRegistrationEnabledProvider;

struct PushRegistrationObserver
{
};
extern const state::Provider<PushRegistrationObserver> pushRegistrationObserverProvider;

} // namespace core
