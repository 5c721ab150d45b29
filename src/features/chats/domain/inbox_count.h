#pragma once

// A chat's unread count for the inbox: the loaded messages above the server's read mark, and the
// server's own count for what lies below the oldest message of the loaded history window, which
// this device does not hold.

#include "features/chats/domain/chat_models.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace chats {

// The server's view of the chat, as its chat list reports it.
struct ServerReadState
{
    std::int64_t lastSequence = 0;
    std::int64_t lastIncomingSequence = 0;
    std::int64_t readSequence = 0;
    std::int64_t unreadCount = 0;
};

struct InboxCount
{
    std::int64_t unread = 0;
    // The newest incoming sequence the inbox knows of.
    std::int64_t highest = 0;
    // A peer message read here that the server's read mark does not cover yet.
    bool readAhead = false;
};

// `loaded` must hold every loaded message above the server's read mark (more may come);
// `boundary` is the chat's own read boundary, `oldest` the oldest sequence of the loaded window.
inline InboxCount countInbox(const std::vector<LocalMessage> &loaded, const std::string &peer,
    const ServerReadState &server, std::int64_t boundary, std::optional<std::int64_t> oldest)
{
    std::optional<std::int64_t> beyond;
    if (oldest) {
        const auto read = std::max(boundary, server.readSequence);
        const auto below = std::min(server.lastIncomingSequence, *oldest - 1);
        if (read < below) {
            std::int64_t held = 0;
            for (const auto &message : loaded) {
                const auto sequence = message.sequence().value_or(0);
                if (message.sender() == peer && !message.pending() && sequence > server.readSequence
                    && sequence <= server.lastSequence && (sequence >= *oldest || sequence <= read))
                    ++held;
            }
            beyond = std::clamp<std::int64_t>(server.unreadCount - held, 0, below - read);
        }
    }
    const auto effectiveRead = std::max(server.readSequence, boundary);
    InboxCount count;
    count.unread = beyond.value_or(0);
    count.highest = beyond.value_or(0) >= 1 ? server.lastIncomingSequence : 0;
    for (const auto &message : loaded) {
        const auto sequence = message.sequence().value_or(0);
        if (message.sender() == peer && sequence > server.readSequence && sequence <= boundary)
            count.readAhead = true;
        if (message.sender() != peer || !message.visible() || message.pending())
            continue;
        if (beyond && sequence < *oldest)
            continue;
        count.highest = std::max(count.highest, sequence);
        if (sequence > effectiveRead)
            ++count.unread;
    }
    return count;
}

} // namespace chats
