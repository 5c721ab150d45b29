#pragma once

// One encrypted state record per chat on the server, so that every device of the account shares
// the chat's protocol state. Knows nothing of the state beyond its version and its "signal".

#include "features/history/data/history_wire.h"
#include "features/history/domain/record_merge.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <string>

namespace history {

class HistoryGateway;
class HistoryKey;

struct ChatStateCopy
{
    std::int64_t revision = 0;
    JsonMap content;
    bool operator==(const ChatStateCopy &) const = default;
};

class ChatStates
{
public:
    ChatStates(std::shared_ptr<HistoryKey> key, std::shared_ptr<HistoryGateway> gateway);

    // Stores `content` at `expectedRevision` (0: the server has none yet). A conflict fails
    // with the `conflict` flag; the caller loads again.
    QCoro::Task<ChatStateCopy> put(
        std::string peerId, JsonMap content, std::int64_t expectedRevision);
    // None when the server has no state for the chat.
    QCoro::Task<std::optional<ChatStateCopy>> get(std::string peerId);
    // A state from the change feed or an answer: of this chat and the current generation.
    ChatStateCopy _decode(const std::string &peerId, const ChatStateWire &record);

private:
    std::shared_ptr<HistoryKey> m_key;
    std::shared_ptr<HistoryGateway> m_gateway;
};

} // namespace history
