/*
 * Starts with every step empty and is kept alive, so members assigned later persist.
 */
#include "core/session/account_cleanup_steps.h"

namespace core::session {

const state::Provider<AccountCleanupSteps> accountCleanupStepsProvider {"accountCleanupSteps",
    [](state::Ref &) { return std::make_shared<AccountCleanupSteps>(); },
    /*keepAlive=*/true};

} // namespace core::session
