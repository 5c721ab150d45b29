#pragma once

// The open chat as the chat screen shows it, read in one vault transaction.

#include "features/chats/domain/chat_models.h"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace chats {

struct ChatView
{
    std::vector<LocalMessage> messages;
    std::int64_t ttl = 0;
    bool hasOlder = false;
    bool verified = false;
    bool emojiVerified = false;
    // Both forms of the safety code; none while the peer's key is not pinned.
    std::optional<std::string> safetyCode;
    std::optional<std::string> scannableCode;
    bool canSend = false;
    std::int64_t readSequence = 0;
    std::int64_t delivered = 0;
    std::int64_t read = 0;

    ChatView withoutMessages(const std::set<std::string> &ids) const
    {
        ChatView copy = *this;
        std::erase_if(copy.messages, [&](const LocalMessage &m) { return ids.count(m.id()) > 0; });
        return copy;
    }
    MessageStatus status(const LocalMessage &m) const
    {
        if (m.pending())
            return m.paused() ? MessageStatus::Paused : MessageStatus::Pending;
        const auto s = m.sequence().value_or(0);
        if (s > 0 && read >= s)
            return MessageStatus::Read;
        if (s > 0 && delivered >= s)
            return MessageStatus::Delivered;
        return MessageStatus::Sent;
    }
    bool hasPaused() const
    {
        for (const auto &m : messages) {
            if (m.pending() && m.paused())
                return true;
        }
        return false;
    }
};

} // namespace chats
