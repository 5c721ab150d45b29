#pragma once

// The chat screen's search in the loaded messages: the query, the matches (newest first) and the
// current one. Matching follows every keystroke and every new view; only loaded messages count.

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace chats {

class ChatScreenSearch : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("part of the chat screen")
    // The search bar replaces the title bar and the composer is hidden.
    Q_PROPERTY(bool searching READ searching NOTIFY changed)
    Q_PROPERTY(QString text READ text NOTIFY changed)
    // Lower-cased and trimmed; the count row shows while it is not empty.
    Q_PROPERTY(QString query READ query NOTIFY changed)
    Q_PROPERTY(int matchCount READ matchCount NOTIFY changed)
    Q_PROPERTY(int matchIndex READ matchIndex NOTIFY changed)
    // "Ничего не найдено" or "3 из 7".
    Q_PROPERTY(QString countLabel READ countLabel NOTIFY changed)
    Q_PROPERTY(bool canMoveOlder READ canMoveOlder NOTIFY changed)
    Q_PROPERTY(bool canMoveNewer READ canMoveNewer NOTIFY changed)

public:
    explicit ChatScreenSearch(QObject *parent = nullptr);

    bool searching() const { return m_searching; }
    QString text() const { return m_text; }
    QString query() const;
    int matchCount() const { return static_cast<int>(m_matches.size()); }
    int matchIndex() const { return m_index; }
    QString countLabel() const;
    bool canMoveOlder() const { return m_index + 1 < matchCount(); }
    bool canMoveNewer() const { return m_index >= 1; }
    const std::vector<std::string> &matches() const { return m_matches; }
    std::optional<std::string> currentMatch() const;

    Q_INVOKABLE void open();
    // Every edit: back to the newest match, and a jump to it.
    Q_INVOKABLE void setText(const QString &text);
    // +1 toward older matches, -1 toward newer; clamped.
    Q_INVOKABLE void move(int step);
    Q_INVOKABLE void close();
    // Where matches come from: the ids of shown messages whose text holds a lower-cased query,
    // newest first.
    void setSource(std::function<std::vector<std::string>(const QString &query)> source)
    {
        m_source = std::move(source);
    }
    // The shown messages changed: matches follow, the index keeps its number while it fits.
    void update();

signals:
    void changed();
    void jumpRequested(const QString &messageId);

private:
    void recompute();

    bool m_searching = false;
    QString m_text;
    std::function<std::vector<std::string>(const QString &)> m_source;
    std::vector<std::string> m_matches;
    int m_index = 0;
};

} // namespace chats
