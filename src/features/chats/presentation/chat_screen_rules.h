#pragma once

// What the chat screen derives from the controller's view on every change: the entries it shows,
// the search matches, the unread count, the next disappearing-message expiry, the highest marks
// to acknowledge and the encryption status line.

#include "features/chats/domain/chat_models.h"
#include "features/chats/domain/chat_view.h"

#include <QString>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace chats::screen {

// Visible messages plus the timer and call notices that are not hidden, in order.
std::vector<LocalMessage> shownMessages(const ChatView &view);

// Lower-cased and trimmed; empty when the text is only white space.
QString searchQuery(const QString &text);
// Ids of ordinary shown messages whose text contains the query, newest first.
std::vector<std::string> searchMatches(
    const std::vector<LocalMessage> &shown, const QString &query);

// The peer's ordinary messages above both the acknowledged and the chat's read sequence.
int unreadCount(const std::vector<LocalMessage> &shown, const std::string &peerId,
    std::int64_t acknowledged, std::int64_t readSequence);

// The earliest readable "expiresAt" of a message that is not pending.
std::optional<core::UtcTime> nextExpiry(const ChatView &view);

struct Marks
{
    std::int64_t sequence = 0;
    std::int64_t callId = 0;
};
// The largest "sequence" and "callHistoryId" over all messages, own ones included.
Marks highestMarks(const ChatView &view);

QString encryptionStatus(const ChatView &view);
// The dialog's and the menu's label of a period.
QString periodLabel(std::int64_t seconds);
inline constexpr std::int64_t kPeriods[] = {0, 300, 3600, 86400, 604800};

} // namespace chats::screen
