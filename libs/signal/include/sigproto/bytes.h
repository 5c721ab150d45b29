// Byte buffers of the library: plain bytes and secret bytes that wipe themselves (shared with the
// other protocol libraries).
#pragma once

#include <vesk/bytes.h>

namespace sigproto {

using vesk::Bytes;
using vesk::ByteView;
using vesk::SecretBytes;
using vesk::WipedBytes;

} // namespace sigproto
