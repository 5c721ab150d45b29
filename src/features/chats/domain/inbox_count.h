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

// What the count needs of the chat's messages from the peer (never pending ones).
class InboundCounts
{
public:
    virtual ~InboundCounts() = default;
    // Those that show as ordinary messages, above the sequence.
    virtual std::int64_t shownAbove(std::int64_t sequence) = 0;
    // The newest of those.
    virtual std::optional<std::int64_t> newestShown() = 0;
    // Messages of any kind in (low, high].
    virtual std::int64_t between(std::int64_t low, std::int64_t high) = 0;
    virtual bool anyBetween(std::int64_t low, std::int64_t high) { return between(low, high) > 0; }
};

// `boundary` is the chat's own read boundary, `oldest` the oldest sequence of the loaded window.
inline InboxCount countInbox(InboundCounts &counts, const ServerReadState &server,
    std::int64_t boundary, std::optional<std::int64_t> oldest)
{
    std::optional<std::int64_t> beyond;
    if (oldest) {
        const auto read = std::max(boundary, server.readSequence);
        const auto below = std::min(server.lastIncomingSequence, *oldest - 1);
        if (read < below) {
            // Held here: above the server's mark, up to its last message, and not in the gap
            // between the read boundary and the window.
            const auto held = counts.between(server.readSequence, server.lastSequence)
                - counts.between(read, std::min(*oldest - 1, server.lastSequence));
            beyond = std::clamp<std::int64_t>(server.unreadCount - held, 0, below - read);
        }
    }
    const auto effectiveRead = std::max(server.readSequence, boundary);
    InboxCount count;
    count.unread = beyond.value_or(0)
        + counts.shownAbove(beyond ? std::max(effectiveRead, *oldest - 1) : effectiveRead);
    count.highest = beyond.value_or(0) >= 1 ? server.lastIncomingSequence : 0;
    if (const auto newest = counts.newestShown(); newest && (!beyond || *newest >= *oldest))
        count.highest = std::max(count.highest, *newest);
    count.readAhead = counts.anyBetween(server.readSequence, boundary);
    return count;
}

// The same over messages at hand: `loaded` must hold every loaded message above the server's
// read mark and the newest shown one from the peer (more may come).
inline InboxCount countInbox(const std::vector<LocalMessage> &loaded, const std::string &peer,
    const ServerReadState &server, std::int64_t boundary, std::optional<std::int64_t> oldest)
{
    class Loaded final : public InboundCounts
    {
    public:
        Loaded(const std::vector<LocalMessage> &messages, const std::string &peer)
        {
            for (const auto &message : messages) {
                if (message.sender() == peer && !message.pending())
                    m_messages.push_back(&message);
            }
        }
        std::int64_t shownAbove(std::int64_t sequence) override
        {
            return std::count_if(m_messages.begin(), m_messages.end(), [&](const auto *m) {
                return m->visible() && m->sequence().value_or(0) > sequence;
            });
        }
        std::optional<std::int64_t> newestShown() override
        {
            std::optional<std::int64_t> newest;
            for (const auto *m : m_messages) {
                if (m->visible())
                    newest = std::max(newest.value_or(0), m->sequence().value_or(0));
            }
            return newest;
        }
        std::int64_t between(std::int64_t low, std::int64_t high) override
        {
            return std::count_if(m_messages.begin(), m_messages.end(), [&](const auto *m) {
                const auto sequence = m->sequence().value_or(0);
                return sequence > low && sequence <= high;
            });
        }

    private:
        std::vector<const LocalMessage *> m_messages;
    } counts(loaded, peer);
    return countInbox(counts, server, boundary, oldest);
}

} // namespace chats
