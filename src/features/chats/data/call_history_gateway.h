#pragma once

// What the chat engine asks of the server's call history; the calls area's CallHistoryApi answers
// it, tests may answer it themselves.

#include "features/chats/domain/call_history_record.h"

#include <qcoro/qcorotask.h>

namespace chats {

class CallHistoryGateway
{
public:
    virtual ~CallHistoryGateway() = default;
    // One page of the peer's calls before `before` (0: the newest).
    virtual QCoro::Task<CallHistoryPage> page(std::string peerId, std::int64_t before) = 0;
    // One summary per peer with call history, in the server's order.
    virtual QCoro::Task<std::vector<CallHistoryMetadata>> metadata() = 0;
    virtual QCoro::Task<void> markRead(std::string peerId, std::int64_t throughId) = 0;
};

} // namespace chats
