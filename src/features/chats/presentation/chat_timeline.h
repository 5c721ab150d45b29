#pragma once

// The timeline of one conversation as a flat list: bubbles grouped into runs, day dividers, the
// unread divider and notices, with alerts placed at the moment they arrived. Also the time labels
// other screens share. All labels are in local time.

#include "features/chats/domain/chat_alert.h"
#include "features/chats/domain/chat_models.h"

#include <QDate>
#include <QDateTime>
#include <QString>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace chats {

// An alert of the peer as the timeline places and draws it.
using TimelineAlert = ChatAlert;

struct MessageEntry
{
    LocalMessage message;
    bool outgoing = false;
    bool firstInGroup = true;
    bool lastInGroup = true;
};

struct TimelineNotice
{
    LocalMessage message;
};

struct DayDivider
{
    QDate date;
};

struct UnreadDivider
{
};

struct EmergencyEntry
{
    TimelineAlert alert;
};

using TimelineItem
    = std::variant<MessageEntry, TimelineNotice, DayDivider, UnreadDivider, EmergencyEntry>;

// `messages` oldest first; `alerts` in any order. A message whose stored time cannot be read
// stays in the list but joins no run and moves no day divider.
std::vector<TimelineItem> buildTimeline(const std::vector<LocalMessage> &messages,
    const std::vector<TimelineAlert> &alerts, const std::string &peerId,
    std::optional<std::int64_t> unreadAfter);

QDateTime localTime(const core::UtcTime &time);
// The message's local time, none when its stored time cannot be read.
std::optional<QDateTime> messageLocalTime(const LocalMessage &message);

QString dayLabel(const QDate &date, const QDateTime &now);
QString messageTime(const core::UtcTime &time);
// "--:--" for a message whose stored time cannot be read.
QString messageTime(const LocalMessage &message);
QString previewTime(const core::UtcTime &time, const QDateTime &now);

} // namespace chats
