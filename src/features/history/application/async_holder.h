#pragma once

// The history's holders are the application's asynchronous holders (loading, a value or the
// failure that stopped it; no longer current once disposed or rebuilt).

#include "core/state/async_holder.h"

namespace history {

using HolderSignals = core::state::AsyncHolderSignals;
template <typename T> using AsyncHolder = core::state::AsyncHolder<T>;

} // namespace history
