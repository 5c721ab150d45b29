/*
 * Creates one empty hook set, kept alive so assigned hooks persist.
 */
#include "core/session/photo_hooks.h"

namespace core::session {

const state::Provider<PhotoHooks> photoHooksProvider {"photoHooks",
    [](state::Ref &) { return std::make_shared<PhotoHooks>(); },
    /*keepAlive=*/true};

} // namespace core::session
