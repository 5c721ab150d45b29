#include "features/chats/presentation/chat_screen_rules.h"

#include "features/chats/domain/message_rules.h"
#include "features/history/domain/record_merge.h"

#include <algorithm>

namespace chats::screen {

namespace {

std::int64_t integerAt(const Json &map, const char *key)
{
    const auto it = map.find(key);
    return it != map.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

} // namespace

bool isShown(const LocalMessage &message)
{
    if (message.visible())
        return true;
    const auto kind = message.kind();
    return (kind == "timer" || kind == "call") && !message.hidden();
}

QString searchQuery(const QString &text)
{
    return text.trimmed().toLower();
}

int unreadCount(const ChatView &view, const std::string &peerId, std::int64_t acknowledged,
    std::int64_t readSequence)
{
    const auto above = std::max(acknowledged, readSequence);
    // The sequence first: most messages stop there without reading more of the map.
    return static_cast<int>(
        std::count_if(view.messages.begin(), view.messages.end(), [&](const LocalMessage &m) {
            return m.sequence().value_or(0) > above && m.sender() == peerId && m.visible();
        }));
}

ViewSummary summarize(const ChatView &view)
{
    ViewSummary summary;
    for (const auto &m : view.messages) {
        const Json &map = m.map();
        summary.marks.sequence = std::max(summary.marks.sequence, integerAt(map, "sequence"));
        summary.marks.callId = std::max(summary.marks.callId, integerAt(map, "callHistoryId"));
        if (m.pending()) {
            summary.hasPaused = summary.hasPaused || m.paused();
            continue;
        }
        // An unreadable expiry does not count.
        const auto at = history::expiryOf(map);
        if (at && (!summary.nextExpiry || *at < *summary.nextExpiry))
            summary.nextExpiry = at;
    }
    return summary;
}

namespace {

void add(std::map<std::int64_t, int> &counts, std::int64_t value, int by)
{
    if ((counts[value] += by) <= 0)
        counts.erase(value);
}

} // namespace

void ViewTally::count(const LocalMessage &message, int by)
{
    const Json &map = message.map();
    add(m_sequences, integerAt(map, "sequence"), by);
    add(m_callIds, integerAt(map, "callHistoryId"), by);
    if (message.sender() == m_peerId && message.visible())
        add(m_unread, message.sequence().value_or(0), by);
    if (message.pending()) {
        if (message.paused())
            m_paused += by;
        return;
    }
    const auto at = history::expiryOf(map);
    if (at && (m_expiries[*at] += by) <= 0)
        m_expiries.erase(*at);
}

void ViewTally::apply(std::span<const LocalMessage> left, std::span<const LocalMessage> came)
{
    for (const auto &message : left)
        count(message, -1);
    for (const auto &message : came)
        count(message, 1);
}

ViewSummary ViewTally::summary() const
{
    ViewSummary summary;
    // An empty view reads as zeros, as summarize gives; values below zero never win over them.
    summary.marks.sequence
        = m_sequences.empty() ? 0 : std::max<std::int64_t>(0, m_sequences.rbegin()->first);
    summary.marks.callId
        = m_callIds.empty() ? 0 : std::max<std::int64_t>(0, m_callIds.rbegin()->first);
    if (!m_expiries.empty())
        summary.nextExpiry = m_expiries.begin()->first;
    summary.hasPaused = m_paused > 0;
    return summary;
}

int ViewTally::unreadCount(std::int64_t acknowledged, std::int64_t readSequence) const
{
    // Only the messages above the mark are counted: few, whatever the view holds.
    int count = 0;
    for (auto it = m_unread.upper_bound(std::max(acknowledged, readSequence)); it != m_unread.end();
         ++it)
        count += it->second;
    return count;
}

QString encryptionStatus(const ChatView &view)
{
    QString text = view.verified ? QStringLiteral("Сквозное шифрование · код проверен")
        : view.emojiVerified
        ? QStringLiteral("Сквозное шифрование · эмодзи сверены")
        : QStringLiteral("Сквозное шифрование · код собеседника ещё не проверен");
    if (view.ttl > 0)
        text += QStringLiteral(" · исчезающие: ")
            + QString::fromStdString(MessageRules::timerLabel(view.ttl));
    return text;
}

QString periodLabel(std::int64_t seconds)
{
    if (seconds < 1)
        return QStringLiteral("Выключены");
    return QString::fromStdString(MessageRules::timerLabel(seconds));
}

} // namespace chats::screen
