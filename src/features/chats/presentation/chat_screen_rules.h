#pragma once

// What the chat screen derives from the controller's view on every change: the entries it shows,
// the unread count, the next disappearing-message expiry, the highest marks to acknowledge and
// the encryption status line.

#include "features/chats/domain/chat_models.h"
#include "features/chats/domain/chat_view.h"

#include <QString>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace chats::screen {

// A visible message, or a timer or call notice that is not hidden.
bool isShown(const LocalMessage &message);

// Lower-cased and trimmed; empty when the text is only white space.
QString searchQuery(const QString &text);
// The peer's visible ordinary messages above both the acknowledged and the chat's read sequence.
int unreadCount(const ChatView &view, const std::string &peerId, std::int64_t acknowledged,
    std::int64_t readSequence);

struct Marks
{
    std::int64_t sequence = 0;
    std::int64_t callId = 0;
};

// What the screen reads from every message of a view on each change, in one pass: the largest
// "sequence" and "callHistoryId" over all messages (own ones included), the earliest readable
// "expiresAt" of a message that is not pending, and whether a pending message is paused.
struct ViewSummary
{
    Marks marks;
    std::optional<core::UtcTime> nextExpiry;
    bool hasPaused = false;
};
ViewSummary summarize(const ChatView &view);

// The summary and the unread count of a view kept up to date from what each new view changed
// (the messages that went and those that came), so that one new message costs the same however
// many messages the reader has scrolled through. Answers as summarize and unreadCount do.
class ViewTally
{
public:
    explicit ViewTally(std::string peerId)
        : m_peerId(std::move(peerId))
    { }
    void apply(std::span<const LocalMessage> left, std::span<const LocalMessage> came);
    ViewSummary summary() const;
    int unreadCount(std::int64_t acknowledged, std::int64_t readSequence) const;

private:
    void count(const LocalMessage &message, int by);

    std::string m_peerId;
    // Multisets as value -> how many.
    std::map<std::int64_t, int> m_sequences;
    std::map<std::int64_t, int> m_callIds;
    std::map<core::UtcTime, int> m_expiries;
    // The peer's visible messages by sequence.
    std::map<std::int64_t, int> m_unread;
    int m_paused = 0;
};

QString encryptionStatus(const ChatView &view);
// The dialog's and the menu's label of a period.
QString periodLabel(std::int64_t seconds);
inline constexpr std::int64_t kPeriods[] = {0, 300, 3600, 86400, 604800};

} // namespace chats::screen
