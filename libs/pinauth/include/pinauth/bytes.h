// Byte buffers and randomness of the PIN library (shared with the other protocol libraries).
// Every random value the protocol draws comes through an Rng, so tests can replay fixed ones.
#pragma once

#include <vesk/bytes.h>
#include <vesk/rng.h>

namespace pinauth {

using vesk::Bytes;
using vesk::ByteView;
using vesk::Rng;
using vesk::SecretBytes;
using vesk::SystemRng;

} // namespace pinauth
