#pragma once

// The open chat as the chat screen shows it, read in one vault transaction.

#include "features/chats/domain/chat_models.h"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace chats {

// What a new view changed against the one shown before it, so that a screen follows it without
// reading the whole view: the ids of the messages that came, changed or left (an id may name a
// message in neither view), and how many messages came in front (an older page). `whole` when
// the step cannot say (opening, a view read afresh whose window moved).
struct ViewChanges
{
    bool whole = true;
    std::set<std::string> ids;
    std::size_t prepended = 0;

    static ViewChanges none() { return {false, {}, 0}; }
    static ViewChanges of(std::set<std::string> ids) { return {false, std::move(ids), 0}; }
};

// Where a view was read from: the vault's count of message changes then, and the window's shape
// (the sequence it is cut at, 0 while it holds the whole chat, and the chat's call list). Two
// views of the same shape differ only in the messages the vault recorded as changed between
// their counts.
struct ViewSource
{
    std::uint64_t changes = 0;
    std::int64_t floor = 0;
    std::uint64_t calls = 0;

    bool sameShape(const ViewSource &other) const
    {
        return floor == other.floor && calls == other.calls;
    }
};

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
    // None for a view put together outside one vault read (an older page put in front).
    std::optional<ViewSource> source;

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
