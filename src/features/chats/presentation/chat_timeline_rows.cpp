#include "features/chats/presentation/chat_timeline_model.h"

// How a new list of shown messages reaches the rows. The controller hands over a whole view after
// every event; the messages equal at both ends keep their rows, the rest and their neighbours are
// laid out again (as buildTimeline does) and merged in by what each row stands for, so the view
// gets inserts, removals and changes of single rows and keeps its position. Alerts stand before
// the message they precede; only alerts whose place the change may move are placed again.

#include "features/chats/presentation/chat_screen_rules.h"

#include <algorithm>
#include <cstdlib>
#include <map>

namespace chats {

namespace {

constexpr qint64 kRunGapSeconds = 300;

using Stamp = ChatTimelineModel::Stamp;

std::optional<Stamp> stampOf(const LocalMessage &message)
{
    try {
        const auto time = message.time();
        const auto local = localTime(time);
        return Stamp {local.date(), local.toMSecsSinceEpoch(), time.microsecondsSinceEpoch()};
    } catch (const core::FormatError &) {
        return std::nullopt;
    }
}

Stamp stampOf(const TimelineAlert &alert)
{
    const auto time = alert.time();
    const auto local = localTime(time);
    return Stamp {local.date(), local.toMSecsSinceEpoch(), time.microsecondsSinceEpoch()};
}

bool byTime(const TimelineAlert &a, const TimelineAlert &b)
{
    return a.time() < b.time();
}

struct Laid
{
    const LocalMessage *message = nullptr;
    std::optional<Stamp> stamp;
};

// Whether `next` continues the run of `previous`; a notice on either side cuts the run.
bool joins(const Laid &previous, const Laid &next)
{
    if (!previous.stamp || !next.stamp || previous.message->kind() || next.message->kind())
        return false;
    if (previous.stamp->day != next.stamp->day)
        return false;
    if (next.message->sender() != previous.message->sender())
        return false;
    // Whole seconds, as the full build counts them.
    return std::llabs((next.stamp->ms - previous.stamp->ms) / 1000) <= kRunGapSeconds;
}

// The message's id without a copy; null when it has none.
const std::string *idOf(const LocalMessage &message)
{
    const auto it = message.map().find("id");
    return it != message.map().end() && it->is_string() ? &it->get_ref<const std::string &>()
                                                        : nullptr;
}

const std::string *replyTargetOf(const LocalMessage &message)
{
    const auto it = message.map().find("replyTo");
    return it != message.map().end() && it->is_string() ? &it->get_ref<const std::string &>()
                                                        : nullptr;
}

} // namespace

const LocalMessage *ChatTimelineModel::messageOf(const TimelineItem &item)
{
    if (const auto *entry = std::get_if<MessageEntry>(&item))
        return &entry->message;
    if (const auto *notice = std::get_if<TimelineNotice>(&item))
        return &notice->message;
    return nullptr;
}

bool ChatTimelineModel::sameContent(const TimelineItem &a, const TimelineItem &b)
{
    if (a.index() != b.index())
        return false;
    if (const auto *x = std::get_if<MessageEntry>(&a)) {
        const auto &y = std::get<MessageEntry>(b);
        return x->outgoing == y.outgoing && x->firstInGroup == y.firstInGroup
            && x->lastInGroup == y.lastInGroup && x->message.map() == y.message.map();
    }
    if (const auto *x = std::get_if<TimelineNotice>(&a))
        return x->message.map() == std::get<TimelineNotice>(b).message.map();
    if (const auto *x = std::get_if<DayDivider>(&a))
        return x->date == std::get<DayDivider>(b).date;
    if (const auto *x = std::get_if<EmergencyEntry>(&a))
        return x->alert == std::get<EmergencyEntry>(b).alert;
    return true;
}

void ChatTimelineModel::setTimeline(std::vector<TimelineItem> items, Inputs inputs)
{
    m_inputs = std::move(inputs);
    std::vector<Row> rows;
    rows.reserve(items.size());
    for (auto &item : items) {
        const auto *message = messageOf(item);
        // Read before the item moves: a moved message holds no value.
        auto stamp = message ? stampOf(*message) : std::nullopt;
        rows.push_back({std::move(item), std::move(stamp)});
    }
    replaceRows(0, m_rows.size(), std::move(rows));
    indexMessageRows(0, 0);
    m_mirrored = false;
    // The inputs may change what any row shows.
    if (!m_rows.empty())
        emit dataChanged(index(0), index(static_cast<int>(m_rows.size()) - 1));
    // A list built elsewhere may hold alerts: the next message list is laid out whole.
    m_laidOut = false;
    m_placed.clear();
    m_hasUnread = unreadRow() >= 0;
    m_quoted.clear();
    for (const auto &row : m_rows) {
        if (const auto *message = messageOf(row.item); message && replyTargetOf(*message))
            m_quoted.insert(*replyTargetOf(*message));
    }
}

void ChatTimelineModel::setAlerts(std::vector<TimelineAlert> alerts)
{
    std::stable_sort(alerts.begin(), alerts.end(), byTime);
    if (alerts == m_alerts)
        return;
    m_alerts = std::move(alerts);
    m_alertsChanged = true;
    if (!m_laidOut)
        return; // placed with the first list
    Window same;
    same.p = m_messageRows.size();
    layOut(same, m_unreadAfter, false);
}

bool ChatTimelineModel::narrow(const ViewChanges &changes,
    const std::vector<LocalMessage> &messages, std::size_t &p, std::size_t &s) const
{
    if (changes.whole || !m_mirrored || !m_laidOut)
        return false;
    const std::size_t m = m_view.size();
    const std::size_t n = messages.size();
    auto same = [](const LocalMessage &a, const LocalMessage &b) {
        return a.sameValue(b) || a.map() == b.map();
    };
    if (changes.prepended > 0) {
        const auto k = changes.prepended;
        if (!changes.ids.empty() || n != m + k)
            return false;
        if (m > 0 && !(same(messages[k], m_view[0]) && same(messages[n - 1], m_view[m - 1])))
            return false;
        p = 0;
        s = m;
        return true;
    }
    auto named = [&](const LocalMessage &message) {
        const auto *id = idOf(message);
        return id && changes.ids.count(*id) > 0;
    };
    std::size_t heldNamed = 0;
    for (const auto &id : changes.ids) {
        if (const auto it = m_held.find(id); it != m_held.end())
            heldNamed += static_cast<std::size_t>(it->second);
    }
    // From the newest end: the messages the set does not name are the same on both sides, in
    // the same order. Once every named message of the held view is passed, equal counts left
    // on both sides mean nothing named lies deeper in the new one either.
    std::size_t i = n;
    std::size_t j = m;
    std::size_t passed = 0;
    bool atEnd = true;
    s = 0;
    while (passed < heldNamed || i != j) {
        if (i > 0 && named(messages[i - 1])) {
            --i;
            atEnd = false;
            continue;
        }
        if (j > 0 && named(m_view[j - 1])) {
            --j;
            ++passed;
            atEnd = false;
            continue;
        }
        // A message the set does not name went, came or changed: it cannot say.
        if (i == 0 || j == 0 || !same(messages[i - 1], m_view[j - 1]))
            return false;
        --i;
        --j;
        if (atEnd)
            ++s;
    }
    p = i;
    return true;
}

ChatTimelineModel::Changes ChatTimelineModel::showView(const ChatView &view,
    const ViewChanges &named, std::optional<std::int64_t> unreadAfter, bool reading)
{
    // The stretch of the view that changed since the last view: as the change names it, or
    // else found from both ends. A message read again unchanged is the same value (the vault
    // hands it out again) and is not read at all; only entries made afresh for each view (the
    // call history's) are compared whole.
    const auto &messages = view.messages;
    const std::size_t m = m_view.size();
    const std::size_t n = messages.size();
    auto same = [](const LocalMessage &a, const LocalMessage &b) {
        return a.sameValue(b) || a.map() == b.map();
    };
    std::size_t p = 0;
    std::size_t s = 0;
    if (!narrow(named, messages, p, s)) {
        p = 0;
        s = 0;
        while (p < m && p < n && same(m_view[p], messages[p]))
            ++p;
        while (s < m - p && s < n - p && same(m_view[m - 1 - s], messages[n - 1 - s]))
            ++s;
    }

    const bool kept = m_mirrored && m_laidOut;
    Window window;
    if (kept) {
        window.p = m_shownBefore[p];
        window.s = m_shownBefore[m] - m_shownBefore[m - s];
    }
    std::vector<bool> cameShown;
    cameShown.reserve(n - s - p);
    for (std::size_t i = kept ? p : 0; i < (kept ? n - s : n); ++i) {
        const bool isShown = screen::isShown(messages[i]);
        if (i >= p && i < n - s)
            cameShown.push_back(isShown);
        if (isShown)
            window.middle.push_back(&messages[i]);
    }
    auto changes = layOut(window, unreadAfter, reading);

    // The held view follows: only the changed stretch is replaced, and the shown counts after it
    // move by what it changed.
    changes.left.assign(m_view.begin() + static_cast<std::ptrdiff_t>(p),
        m_view.begin() + static_cast<std::ptrdiff_t>(m - s));
    changes.cameFrom = p;
    changes.cameTo = n - s;
    std::vector<std::size_t> tailSteps;
    tailSteps.reserve(s);
    for (std::size_t j = m - s; j < m; ++j)
        tailSteps.push_back(m_shownBefore[j + 1] - m_shownBefore[j]);
    for (std::size_t i = p; i < m - s; ++i) {
        if (const auto *id = idOf(m_view[i]); id) {
            const auto it = m_held.find(*id);
            if (it != m_held.end() && --it->second <= 0)
                m_held.erase(it);
        }
    }
    for (std::size_t i = p; i < n - s; ++i) {
        if (const auto *id = idOf(messages[i]); id)
            ++m_held[*id];
    }
    m_view.erase(m_view.begin() + static_cast<std::ptrdiff_t>(p),
        m_view.begin() + static_cast<std::ptrdiff_t>(m - s));
    m_view.insert(m_view.begin() + static_cast<std::ptrdiff_t>(p),
        messages.begin() + static_cast<std::ptrdiff_t>(p),
        messages.begin() + static_cast<std::ptrdiff_t>(n - s));
    m_shownBefore.resize(p + 1);
    for (const bool shown : cameShown)
        m_shownBefore.push_back(m_shownBefore.back() + (shown ? 1 : 0));
    for (const auto step : tailSteps)
        m_shownBefore.push_back(m_shownBefore.back() + step);
    m_mirrored = true;

    if (m_receipts) {
        statusesChanged(m_receipts->first, view.delivered);
        statusesChanged(m_receipts->second, view.read);
    }
    m_receipts = std::pair {view.delivered, view.read};
    return changes;
}

ChatTimelineModel::Changes ChatTimelineModel::showMessages(
    const std::vector<const LocalMessage *> &shown, std::optional<std::int64_t> unreadAfter,
    bool reading)
{
    // A list from elsewhere: the held view no longer matches the rows.
    m_mirrored = false;
    const std::size_t m = m_messageRows.size();
    const std::size_t n = shown.size();
    auto same = [](const LocalMessage &a, const LocalMessage &b) {
        return a.sameValue(b) || a.map() == b.map();
    };
    Window window;
    auto &p = window.p;
    auto &s = window.s;
    if (m_laidOut) {
        while (p < m && p < n && same(rowMessage(p), *shown[p]))
            ++p;
        while (s < m - p && s < n - p && same(rowMessage(m - 1 - s), *shown[n - 1 - s]))
            ++s;
    }
    window.middle.assign(shown.begin() + static_cast<std::ptrdiff_t>(p),
        shown.end() - static_cast<std::ptrdiff_t>(s));
    return layOut(window, unreadAfter, reading);
}

void ChatTimelineModel::indexMessageRows(std::size_t fromOrdinal, std::size_t fromRow)
{
    m_messageRows.resize(fromOrdinal);
    for (std::size_t r = fromRow; r < m_rows.size(); ++r) {
        if (messageOf(m_rows[r].item))
            m_messageRows.push_back(r);
    }
}

ChatTimelineModel::Changes ChatTimelineModel::layOut(
    const Window &window, std::optional<std::int64_t> unreadAfter, bool reading)
{
    Changes changes;
    const std::size_t m = m_messageRows.size();
    const std::size_t p = window.p;
    const std::size_t s = window.s;
    const std::size_t n = p + window.middle.size() + s;
    auto oldMessage = [&](std::size_t i) -> const LocalMessage & { return rowMessage(i); };
    // The new list: unchanged messages are read from their rows.
    auto shownAt = [&](std::size_t i) -> const LocalMessage & {
        if (i < p)
            return rowMessage(i);
        if (i >= n - s)
            return rowMessage(i - n + m);
        return *window.middle[i - p];
    };
    if (m_laidOut && !m_alertsChanged && window.middle.empty() && p + s == m
        && unreadAfter == m_unreadAfter)
        return changes;

    // Everything else is read again; a list built elsewhere is laid out whole (p and s are 0).
    std::vector<std::optional<Stamp>> middle;
    middle.reserve(n - s - p);
    std::int64_t highest = m_laidOut ? m_highestSequence : 0;
    for (std::size_t i = p; i < n - s; ++i) {
        middle.push_back(stampOf(shownAt(i)));
        highest = std::max(highest, shownAt(i).sequence().value_or(0));
    }
    auto stampAt = [&](std::size_t i) -> std::optional<Stamp> {
        if (i < p)
            return m_rows[m_messageRows[i]].stamp;
        if (i >= n - s)
            return m_rows[m_messageRows[i - n + m]].stamp;
        return middle[i - p];
    };

    // What arrives while the reader is at the newest end was read: no divider goes before it.
    // Once the divider shows it stays where it is.
    if (reading && unreadAfter && m_unreadAfter && !m_hasUnread)
        m_seenSequence = std::max(m_seenSequence, highest);
    const std::optional<std::int64_t> threshold
        = unreadAfter ? std::optional(std::max(*unreadAfter, m_seenSequence)) : std::nullopt;
    auto qualifies = [&](const LocalMessage &message) {
        return threshold && message.sequence().value_or(0) > *threshold && !message.kind()
            && message.sender() == m_inputs.peerId;
    };
    auto mapped = [&](std::size_t old) -> std::optional<std::size_t> {
        if (old < p)
            return old;
        if (old >= m - s)
            return old - m + n;
        return std::nullopt;
    };
    const auto oldUnread = m_laidOut ? m_unreadMessage : std::nullopt;
    std::optional<std::size_t> unread;
    auto firstQualifying = [&](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i) {
            if (qualifies(shownAt(i)))
                return std::optional(i);
        }
        return std::optional<std::size_t>();
    };
    // Unchanged messages that did not qualify before do not qualify under the same or a higher
    // threshold; only a changed rule or a changed first unread message reads the whole list.
    const bool sameRule = m_laidOut
        && (threshold == m_threshold
            || (!oldUnread && m_threshold && threshold && *threshold >= *m_threshold));
    if (!sameRule)
        unread = firstQualifying(0, n);
    else if (oldUnread && *oldUnread < p)
        unread = oldUnread;
    else if (oldUnread && !mapped(*oldUnread))
        unread = firstQualifying(p, n);
    else {
        unread = firstQualifying(p, n - s);
        if (!unread && oldUnread)
            unread = mapped(*oldUnread);
    }

    // The messages to lay out again: the changed ones, their neighbours, and both sides of a
    // divider that moved.
    std::size_t lo = p > 0 ? p - 1 : 0;
    std::size_t hi = std::min(n, n - s + 1);
    auto cover = [&](std::size_t i) {
        lo = std::min(lo, i > 0 ? i - 1 : 0);
        hi = std::max(hi, std::min(n, i + 1));
    };
    const auto oldUnreadNow = oldUnread ? mapped(*oldUnread) : std::nullopt;
    if (unread != oldUnreadNow) {
        if (oldUnreadNow)
            cover(*oldUnreadNow);
        if (unread)
            cover(*unread);
    }
    // Each alert stands before the first message that is pending or not older than it. Alerts
    // come by time, so each place is at or after the one before. A place before the changed
    // messages stays; a later one is sought among them and otherwise lies after them.
    auto precedes = [&](const Stamp &alert, std::size_t i) {
        if (shownAt(i).pending())
            return true;
        const auto stamp = stampAt(i);
        return stamp && alert.us <= stamp->us;
    };
    auto firstFrom = [&](const Stamp &alert, std::size_t from, std::size_t to) {
        while (from < to && !precedes(alert, from))
            ++from;
        return from;
    };
    std::vector<std::size_t> before(m_alerts.size());
    std::vector<Stamp> alertStamps;
    alertStamps.reserve(m_alerts.size());
    for (const auto &alert : m_alerts)
        alertStamps.push_back(stampOf(alert));
    auto mappedPlace = [&](std::size_t old) -> std::optional<std::size_t> {
        if (old < p)
            return old;
        if (old >= m - s)
            return old - m + n;
        return std::nullopt; // before a changed message: laid out again anyway
    };
    if (!m_laidOut || m_alertsChanged) {
        std::size_t from = 0;
        for (std::size_t k = 0; k < m_alerts.size(); ++k)
            before[k] = from = firstFrom(alertStamps[k], from, n);
        std::map<std::string, const PlacedAlert *> held;
        for (const auto &placed : m_placed)
            held[placed.alert.id] = &placed;
        for (std::size_t k = 0; k < m_alerts.size(); ++k) {
            const auto found = held.find(m_alerts[k].id);
            const auto old
                = found == held.end() ? std::nullopt : mappedPlace(found->second->before);
            if (found != held.end() && found->second->alert == m_alerts[k] && old == before[k]) {
                held.erase(found);
                continue;
            }
            if (old)
                cover(*old);
            if (found != held.end())
                held.erase(found);
            cover(before[k]);
        }
        for (const auto &[id, placed] : held) {
            if (const auto old = mappedPlace(placed->before))
                cover(*old);
        }
    } else {
        std::size_t from = p;
        for (std::size_t k = 0; k < m_alerts.size(); ++k) {
            const std::size_t old = m_placed[k].before;
            if (old < p) {
                before[k] = old;
                continue;
            }
            from = firstFrom(alertStamps[k], std::max(from, p), n - s);
            if (from < n - s)
                before[k] = from;
            else if (old >= m - s)
                before[k] = old - m + n;
            else
                before[k] = from = firstFrom(alertStamps[k], std::max(from, n - s), n);
            const auto kept = mappedPlace(old);
            if (kept != before[k]) {
                if (kept)
                    cover(*kept);
                cover(before[k]);
            }
        }
    }
    auto alertsBefore
        = [&](std::size_t i) { return std::equal_range(before.begin(), before.end(), i); };

    // A message without a time moves no day divider: the next one with a time is decided by an
    // earlier one.
    while (hi < n && hi > 0 && !stampAt(hi - 1))
        ++hi;

    const std::size_t rowFrom = lo == 0 ? 0 : m_messageRows[lo - 1] + 1;
    std::optional<Stamp> last;
    for (std::size_t r = rowFrom; r-- > 0;) {
        if ((last = m_rows[r].stamp))
            break;
    }
    std::vector<Row> rows;
    rows.reserve((hi - lo) * 2);
    auto placeAlerts = [&](std::size_t i) {
        const auto [first, end] = alertsBefore(i);
        for (auto it = first; it != end; ++it) {
            const auto k = static_cast<std::size_t>(it - before.begin());
            const Stamp &stamp = alertStamps[k];
            if (!last || last->day != stamp.day)
                rows.push_back({DayDivider {stamp.day}, std::nullopt});
            last = stamp;
            rows.push_back({EmergencyEntry {m_alerts[k]}, stamp});
        }
        return first != end;
    };
    for (std::size_t i = lo; i < hi; ++i) {
        const LocalMessage &message = shownAt(i);
        const Laid current {&message, stampAt(i)};
        const bool afterAlert = placeAlerts(i);
        if (current.stamp) {
            if (!last || last->day != current.stamp->day)
                rows.push_back({DayDivider {current.stamp->day}, std::nullopt});
            last = current.stamp;
        }
        if (unread == i)
            rows.push_back({UnreadDivider {}, std::nullopt});
        if (message.kind()) {
            rows.push_back({TimelineNotice {message}, current.stamp});
            continue;
        }
        MessageEntry entry {message};
        entry.outgoing = message.sender() != m_inputs.peerId;
        entry.firstInGroup = !(i > 0 && unread != i && !afterAlert
            && joins({&shownAt(i - 1), stampAt(i - 1)}, current));
        entry.lastInGroup = !(i + 1 < n && unread != i + 1
            && alertsBefore(i + 1).first == alertsBefore(i + 1).second
            && joins(current, {&shownAt(i + 1), stampAt(i + 1)}));
        rows.push_back({std::move(entry), current.stamp});
    }
    if (hi == n)
        placeAlerts(n);

    // What left and what came or changed.
    std::set<std::string> arrived;
    for (const auto *message : window.middle) {
        if (const auto *id = idOf(*message))
            arrived.insert(*id);
    }
    for (std::size_t i = p; i < m - s; ++i) {
        const auto &message = oldMessage(i);
        const auto *id = idOf(message);
        if (!id || arrived.count(*id))
            continue;
        changes.removed.push_back(*id);
        if (message.photoId())
            changes.photosGone.push_back(*id);
    }
    changes.touched.assign(arrived.begin(), arrived.end());

    const std::size_t oldHi = hi + m - n;
    const std::size_t rowTo = !m_laidOut || oldHi == m ? m_rows.size()
        : oldHi == 0                                   ? 0
                                                       : m_messageRows[oldHi - 1] + 1;
    replaceRows(rowFrom, rowTo, std::move(rows));
    indexMessageRows(lo, rowFrom);

    // Quotes of a message that came, changed or left show something else now.
    bool quotesTouched = false;
    for (const auto *ids : {&changes.removed, &changes.touched}) {
        for (const auto &id : *ids)
            quotesTouched = quotesTouched || m_quoted.count(id) > 0;
    }
    for (const auto *message : window.middle) {
        if (const auto *target = replyTargetOf(*message))
            m_quoted.insert(*target);
    }
    if (quotesTouched) {
        std::set<std::string> targets;
        for (const auto *ids : {&changes.removed, &changes.touched}) {
            for (const auto &id : *ids) {
                if (m_quoted.count(id))
                    targets.insert(id);
            }
        }
        changeRows(
            [&](const MessageEntry &entry) {
                const auto *target = replyTargetOf(entry.message);
                return target && targets.count(*target) > 0;
            },
            {QuoteAuthorRole, QuoteTextRole, HasQuoteRole, QuoteTappableRole});
    }

    m_laidOut = true;
    m_alertsChanged = false;
    m_placed.clear();
    for (std::size_t k = 0; k < m_alerts.size(); ++k)
        m_placed.push_back({m_alerts[k], before[k]});
    m_unreadAfter = unreadAfter;
    m_threshold = threshold;
    m_unreadMessage = unread;
    m_hasUnread = unread.has_value();
    m_highestSequence = highest;
    return changes;
}

void ChatTimelineModel::replaceRows(std::size_t from, std::size_t to, std::vector<Row> rows)
{
    std::multiset<std::string> leaving;
    std::set<std::string> coming;
    for (std::size_t r = from; r < to; ++r)
        leaving.insert(keyOf(m_rows[r].item));
    for (const auto &row : rows)
        coming.insert(keyOf(row.item));

    std::size_t r = from;
    std::size_t end = to;
    std::size_t k = 0;
    while (r < end || k < rows.size()) {
        const bool hasOld = r < end;
        const bool hasNew = k < rows.size();
        if (hasOld && hasNew && keyOf(m_rows[r].item) == keyOf(rows[k].item)) {
            leaving.erase(leaving.find(keyOf(m_rows[r].item)));
            if (!sameContent(m_rows[r].item, rows[k].item)) {
                m_rows[r] = std::move(rows[k]);
                emit dataChanged(index(static_cast<int>(r)), index(static_cast<int>(r)));
            }
            ++r;
            ++k;
            continue;
        }
        // An old row goes when the new list lacks it or the new row stands further down the old
        // one (a move: out here, in where it belongs).
        auto goes = [&](std::size_t at) {
            const auto key = keyOf(m_rows[at].item);
            return k >= rows.size() || !coming.count(key) || leaving.count(keyOf(rows[k].item)) > 0;
        };
        if (hasOld && goes(r)) {
            std::size_t last = r;
            while (last + 1 < end && goes(last + 1)
                && !(hasNew && keyOf(m_rows[last + 1].item) == keyOf(rows[k].item)))
                ++last;
            for (std::size_t i = r; i <= last; ++i)
                leaving.erase(leaving.find(keyOf(m_rows[i].item)));
            beginRemoveRows({}, static_cast<int>(r), static_cast<int>(last));
            m_rows.erase(m_rows.begin() + static_cast<std::ptrdiff_t>(r),
                m_rows.begin() + static_cast<std::ptrdiff_t>(last + 1));
            endRemoveRows();
            end -= last + 1 - r;
            continue;
        }
        // The new rows up to the next one the old list still holds come in together.
        std::size_t stop = k + 1;
        while (stop < rows.size() && !leaving.count(keyOf(rows[stop].item)))
            ++stop;
        beginInsertRows({}, static_cast<int>(r), static_cast<int>(r + (stop - k) - 1));
        m_rows.insert(m_rows.begin() + static_cast<std::ptrdiff_t>(r),
            std::make_move_iterator(rows.begin() + static_cast<std::ptrdiff_t>(k)),
            std::make_move_iterator(rows.begin() + static_cast<std::ptrdiff_t>(stop)));
        endInsertRows();
        r += stop - k;
        end += stop - k;
        k = stop;
    }
}

} // namespace chats
