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

QString lowered(const LocalMessage &message)
{
    try {
        return QString::fromStdString(message.text()).toLower();
    } catch (const core::FormatError &) {
        return {};
    }
}

} // namespace

std::vector<LocalMessage> shownMessages(const ChatView &view)
{
    std::vector<LocalMessage> shown;
    for (const auto &m : view.messages) {
        const auto kind = m.kind();
        if (m.visible() || ((kind == "timer" || kind == "call") && !m.hidden()))
            shown.push_back(m);
    }
    return shown;
}

QString searchQuery(const QString &text)
{
    return text.trimmed().toLower();
}

std::vector<std::string> searchMatches(const std::vector<LocalMessage> &shown, const QString &query)
{
    std::vector<std::string> matches;
    if (query.isEmpty())
        return matches;
    for (auto it = shown.rbegin(); it != shown.rend(); ++it) {
        if (!it->kind() && lowered(*it).contains(query))
            matches.push_back(it->id());
    }
    return matches;
}

int unreadCount(const std::vector<LocalMessage> &shown, const std::string &peerId,
    std::int64_t acknowledged, std::int64_t readSequence)
{
    const auto above = std::max(acknowledged, readSequence);
    return static_cast<int>(std::count_if(shown.begin(), shown.end(), [&](const LocalMessage &m) {
        return m.sender() == peerId && !m.kind() && m.sequence().value_or(0) > above;
    }));
}

std::optional<core::UtcTime> nextExpiry(const ChatView &view)
{
    std::optional<core::UtcTime> next;
    for (const auto &m : view.messages) {
        const auto it = m.map().find("expiresAt");
        if (m.pending() || it == m.map().end() || !it->is_string())
            continue;
        try {
            const auto at = core::UtcTime::parse(it->get<std::string>());
            if (!next || at < *next)
                next = at;
        } catch (const core::FormatError &) {
            // An unreadable expiry does not count.
        }
    }
    return next;
}

Marks highestMarks(const ChatView &view)
{
    Marks marks;
    for (const auto &m : view.messages) {
        marks.sequence = std::max(marks.sequence, integerAt(m.map(), "sequence"));
        marks.callId = std::max(marks.callId, integerAt(m.map(), "callHistoryId"));
    }
    return marks;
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
