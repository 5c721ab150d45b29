#pragma once

// The order a peer wrote in, which the server's numbering cannot change: each received message
// carries its place in the peer's ratchet ("chain": the sending chain's key, the counter in it,
// and the step, the order the chain began in).

#include "features/chats/domain/chat_models.h"

#include <vector>

namespace chats {

// Puts each sender's placed messages into the positions they already hold, ordered by step and
// then counter (by counter alone within a chain placed before steps were kept).
void inRatchetOrder(std::vector<LocalMessage> &messages);

} // namespace chats
