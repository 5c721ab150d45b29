/*
 * Runs an in-chat search from three pieces of shared state: the typed text, the list of matching
 * ids and a position in that list. Edits, opening and outside updates go through one recomputation
 * that asks the injected source, so no match can appear until a source is set. Typing and stepping
 * also request a jump, while an outside update only reports a change.
 */
#include "features/chats/presentation/chat_screen_search.h"

#include "features/chats/presentation/chat_screen_rules.h"

#include <algorithm>

namespace chats {

ChatScreenSearch::ChatScreenSearch(QObject *parent)
    : QObject(parent)
{ }

QString ChatScreenSearch::query() const
{
    return m_searching ? screen::searchQuery(m_text) : QString();
}

QString ChatScreenSearch::countLabel() const
{
    if (m_matches.empty())
        return QStringLiteral("Ничего не найдено");
    return QStringLiteral("%1 из %2").arg(m_index + 1).arg(m_matches.size());
}

std::optional<std::string> ChatScreenSearch::currentMatch() const
{
    if (m_matches.empty())
        return std::nullopt;
    return m_matches[static_cast<std::size_t>(m_index)];
}

void ChatScreenSearch::open()
{
    if (m_searching)
        return;
    m_searching = true;
    recompute();
    emit changed();
}

void ChatScreenSearch::setText(const QString &text)
{
    if (!m_searching)
        return;
    m_text = text;
    m_index = 0;
    recompute();
    emit changed();
    if (const auto first = currentMatch())
        emit jumpRequested(QString::fromStdString(*first));
}

void ChatScreenSearch::move(int step)
{
    if (m_matches.empty())
        return;
    // With 7 matches, index 6 and step +1 give 6 again, yet the jump is still requested. The
    // return above keeps the upper bound from being -1, where std::clamp is undefined.
    m_index = std::clamp(m_index + step, 0, matchCount() - 1);
    emit changed();
    emit jumpRequested(QString::fromStdString(*currentMatch()));
}

void ChatScreenSearch::close()
{
    if (!m_searching && m_text.isEmpty())
        return;
    m_searching = false;
    m_text.clear();
    m_matches.clear();
    m_index = 0;
    emit changed();
}

void ChatScreenSearch::update()
{
    // Nothing to follow while no query is typed.
    if (query().isEmpty() && m_matches.empty())
        return;
    const auto before = m_matches;
    const int index = m_index;
    recompute();
    if (before != m_matches || index != m_index)
        emit changed();
}

void ChatScreenSearch::recompute()
{
    const auto q = query();
    m_matches = q.isEmpty() || !m_source ? std::vector<std::string>() : m_source(q);
    // The list can shrink under the index: index 5 with 3 matches goes back to 0, the newest.
    if (m_index >= matchCount())
        m_index = 0;
}

} // namespace chats
