#include "features/chats/presentation/chat_screen_rules.h"

#include "features/chats/domain/message_rules.h"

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
        const auto it = map.find("expiresAt");
        if (it == map.end() || !it->is_string())
            continue;
        try {
            const auto at = core::UtcTime::parse(it->get<std::string>());
            if (!summary.nextExpiry || at < *summary.nextExpiry)
                summary.nextExpiry = at;
        } catch (const core::FormatError &) {
            // An unreadable expiry does not count.
        }
    }
    return summary;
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
