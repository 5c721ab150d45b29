/*
 * Merges messages and alerts into one display list in a single forward pass, and formats dates and
 * times as labels. The build sorts the alerts into a queue, reads each message's local time once
 * and finds the unread position. It then walks the messages, letting due alerts out of the queue
 * first and adding a day divider when the date differs from the last dated row. Whatever will
 * stand between two messages also has to break their run, so the grouping looks both back and
 * ahead.
 */
#include "features/chats/presentation/chat_timeline.h"

#include "core/time/time_labels.h"

#include <algorithm>
#include <array>
#include <deque>

namespace chats {

namespace {

constexpr qint64 kRunGapSeconds = 300;

// Borrows the message from the caller's vector, so it is valid only during one build.
struct Placed
{
    const LocalMessage *message = nullptr;
    std::optional<QDateTime> local;
};

bool sameDay(const QDateTime &a, const QDateTime &b)
{
    return a.date() == b.date();
}

// Whether `next` continues the run of `previous`.
bool joins(const Placed &previous, const Placed *next)
{
    // A notice on either side cuts the run.
    if (!next || next->message->kind() || previous.message->kind() || !previous.local
        || !next->local)
        return false;
    if (next->message->sender() != previous.message->sender())
        return false;
    if (!sameDay(*previous.local, *next->local))
        return false;
    // The distance has no sign, so a message stamped 20 seconds before its predecessor can still
    // join. A gap of 300 seconds joins, 301 does not.
    return std::llabs(previous.local->secsTo(*next->local)) <= kRunGapSeconds;
}

bool fromPeer(const LocalMessage &message, const std::string &peerId)
{
    return message.sender() == peerId;
}

} // namespace

QDateTime localTime(const core::UtcTime &time)
{
    return core::localDateTime(time);
}

std::optional<QDateTime> messageLocalTime(const LocalMessage &message)
{
    try {
        return localTime(message.time());
    } catch (const core::FormatError &) {
        // Turning the error into "none" lets one bad time degrade one row instead of aborting the
        // whole build.
        return std::nullopt;
    }
}

// GCC 12 sees the JSON inside a variant alternative as maybe uninitialised when the vector
// grows; every alternative here is built whole before it is stored.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
std::vector<TimelineItem> buildTimeline(const std::vector<LocalMessage> &messages,
    const std::vector<TimelineAlert> &alerts, const std::string &peerId,
    std::optional<std::int64_t> unreadAfter)
{
    std::vector<TimelineAlert> sorted = alerts;
    // A stable sort keeps alerts with equal times in the order the caller gave them.
    std::stable_sort(sorted.begin(), sorted.end(),
        [](const TimelineAlert &a, const TimelineAlert &b) { return a.time() < b.time(); });
    std::deque<TimelineAlert> queue(sorted.begin(), sorted.end());

    std::vector<Placed> placed;
    placed.reserve(messages.size());
    for (const auto &message : messages)
        placed.push_back({&message, messageLocalTime(message)});

    std::optional<std::size_t> unreadIndex;
    if (unreadAfter) {
        for (std::size_t i = 0; i < messages.size(); ++i) {
            const auto &m = messages[i];
            // With unreadAfter 10 and peer sequences 9, 11 and 12, the divider goes before 11. Own
            // messages and notices are passed over, and a missing sequence counts as 0.
            if (fromPeer(m, peerId) && !m.kind() && m.sequence().value_or(0) > *unreadAfter) {
                unreadIndex = i;
                break;
            }
        }
    }

    std::vector<TimelineItem> items;
    std::optional<QDateTime> last;
    // Lets out the alerts not later than `until`, or all of them without a limit, and tells
    // whether there were any. For a message at 12:00, alerts at 11:58 and 12:00 come out and one
    // at 12:03 waits.
    auto emitAlertsBefore = [&](const std::optional<core::UtcTime> &until) {
        bool any = false;
        while (!queue.empty()) {
            if (until && *until < queue.front().time())
                break;
            // Copied before the pop, which destroys the queue's front element.
            const TimelineAlert alert = queue.front();
            queue.pop_front();
            const QDateTime local = localTime(alert.time());
            if (!last || !sameDay(*last, local))
                items.push_back(DayDivider {local.date()});
            items.push_back(EmergencyEntry {alert});
            last = local;
            any = true;
        }
        return any;
    };

    for (std::size_t i = 0; i < placed.size(); ++i) {
        const Placed &current = placed[i];
        const LocalMessage &message = *current.message;
        bool alertEmitted = false;
        // A pending message stands after every alert still queued. One with an unreadable time
        // lets none out, as there is nothing to compare.
        if (message.pending()) {
            alertEmitted = emitAlertsBefore(std::nullopt);
        } else if (current.local) {
            alertEmitted = emitAlertsBefore(message.time());
        }

        // An unread divider or an alert directly above starts a new run, even when sender and time
        // would fit.
        const Placed *previous
            = (i == 0 || unreadIndex == i || alertEmitted) ? nullptr : &placed[i - 1];
        const Placed *next = nullptr;
        if (i + 1 < placed.size() && unreadIndex != i + 1) {
            next = &placed[i + 1];
            if (!queue.empty()) {
                const LocalMessage &after = *next->message;
                // Foresees whether the next step will put an alert between the two messages, which
                // ends the run here. The test of the local time must come before after.time(),
                // which throws when the time cannot be read.
                if (after.pending() || !next->local || !(after.time() < queue.front().time()))
                    next = nullptr;
            }
        }

        if (current.local) {
            // Alerts move `last` too, so a message following an alert of the same day gets no
            // second divider.
            if (!last || !sameDay(*last, *current.local))
                items.push_back(DayDivider {current.local->date()});
            last = current.local;
        }
        if (unreadIndex == i)
            items.push_back(UnreadDivider {});
        if (message.kind()) {
            items.push_back(TimelineNotice {message});
        } else {
            MessageEntry entry {message};
            entry.outgoing = !fromPeer(message, peerId);
            // Both flags use the same test on neighbouring pairs, so the end of one bubble run
            // matches the start of the next.
            entry.firstInGroup = !(previous && joins(*previous, &current));
            entry.lastInGroup = !joins(current, next);
            items.push_back(std::move(entry));
        }
    }
    // Alerts newer than the last message are still queued, as are all of them when there are no
    // messages.
    emitAlertsBefore(std::nullopt);
    return items;
}
#pragma GCC diagnostic pop

QString dayLabel(const QDate &date, const QDateTime &now)
{
    static const std::array<const char *, 12> months {"января", "февраля", "марта", "апреля", "мая",
        "июня", "июля", "августа", "сентября", "октября", "ноября", "декабря"};
    const QDate today = now.toLocalTime().date();
    if (date == today)
        return QStringLiteral("Сегодня");
    if (date == today.addDays(-1))
        return QStringLiteral("Вчера");
    // Gives "5 марта", or "5 марта 2023" when the year differs from the current one. The date must
    // be valid, since month() is the array index plus one.
    QString label = QString::number(date.day()) + QLatin1Char(' ')
        + QString::fromUtf8(months[static_cast<std::size_t>(date.month() - 1)]);
    if (date.year() != today.year())
        label += QLatin1Char(' ') + QString::number(date.year());
    return label;
}

QString messageTime(const core::UtcTime &time)
{
    return localTime(time).toString(QStringLiteral("HH:mm"));
}

QString messageTime(const LocalMessage &message)
{
    const auto local = messageLocalTime(message);
    return local ? local->toString(QStringLiteral("HH:mm")) : QStringLiteral("--:--");
}

QString previewTime(const core::UtcTime &time, const QDateTime &now)
{
    return core::previewTime(time, now);
}

} // namespace chats
