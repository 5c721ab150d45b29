// Randomness comes in as an interface so that tests and interop runs are reproducible.
#pragma once

#include <vesk/rng.h>

namespace sigproto {

using vesk::Rng;
using vesk::SeededRng;
using vesk::SystemRng;

} // namespace sigproto
