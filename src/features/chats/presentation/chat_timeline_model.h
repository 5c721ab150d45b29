#pragma once

// The timeline as a list for the chat screen's view: one row per entry, newest last, with what
// the bubble or chip of that row draws. A new view changes only the rows of the messages that
// changed and of their neighbours, so that one new message costs the same in any chat.

#include "features/chats/domain/chat_view.h"
#include "features/chats/presentation/chat_timeline.h"

#include <QAbstractListModel>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace chats {

class ChatTimelineModel : public QAbstractListModel
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by the chat screen")

public:
    enum Role {
        KindRole = Qt::UserRole + 1,
        MessageIdRole,
        OutgoingRole,
        FirstInGroupRole,
        LastInGroupRole,
        RichTextRole,
        PlainTextRole,
        TimeRole,
        EditedRole,
        DisappearingRole,
        ForwardedRole,
        SendErrorRole,
        StatusRole,
        StatusLabelRole,
        ReactionsRole,
        PreviewTitleRole,
        PreviewDescriptionRole,
        PreviewHostRole,
        PreviewUrlRole,
        PreviewOpenableRole,
        QuoteAuthorRole,
        QuoteTextRole,
        HasQuoteRole,
        HasPhotoRole,
        LabelRole,
        SelectedRole,
        HighlightedRole,
        // The quoted message is loaded and visible: tapping the quote jumps to it.
        QuoteTappableRole,
        // A call's entry as the engine stored it, for its tile; empty on every other row.
        CallRole,
        // An alert's instruction without the white space around it; empty on other rows.
        InstructionRole,
    };

    struct Inputs
    {
        std::string peerId;
        QString peerLabel;
        QString query; // lower-cased, empty when search is off
        std::function<std::optional<MessageStatus>(const LocalMessage &)> statusOf;
        // The quote of a reply: author label and text; none when the message quotes nothing.
        std::function<std::optional<std::pair<QString, QString>>(const LocalMessage &)> quoteOf;
        std::function<bool(const LocalMessage &)> quoteTappable;
        std::set<std::string> selected;
        std::optional<std::string> highlighted;
    };

    // What a new list of shown messages changed, for the screen's own bookkeeping.
    struct Changes
    {
        // Messages that left the list, and those that came or changed.
        std::vector<std::string> removed;
        std::vector<std::string> touched;
        // Photo messages among the removed ones.
        std::vector<std::string> photosGone;
        // From showView: the messages of the last view that went (left or changed), and the
        // range of the new view's messages that came in their place; all others are the same
        // values as before.
        std::vector<LocalMessage> left;
        std::size_t cameFrom = 0;
        std::size_t cameTo = 0;
    };

    explicit ChatTimelineModel(QObject *parent = nullptr);

    // A whole list built elsewhere (alerts included): rows are kept by what they stand for and
    // every kept row is signalled as changed.
    void setTimeline(std::vector<TimelineItem> items, Inputs inputs);
    // The peer's alerts, in any order: each stands before the first message that is pending or
    // not older than it, or at the end. Only the rows around alerts that came, went or moved
    // change.
    void setAlerts(std::vector<TimelineAlert> alerts);
    // The inputs without a new list: the rows they touch are signalled by the setters below.
    void setInputs(Inputs inputs) { m_inputs = std::move(inputs); }
    // The shown messages after a change of the view, oldest first; the list is laid out as
    // `buildTimeline` does without alerts. Unchanged messages keep their rows untouched. While
    // `reading` (the reader is at the newest end) and no unread divider shows, what arrives
    // counts as read: the divider marks only what came while the chat was not being read.
    Changes showMessages(const std::vector<const LocalMessage *> &shown,
        std::optional<std::int64_t> unreadAfter, bool reading = false);
    // The controller's new view: its shown messages (visible ones and the notices that are not
    // hidden) laid out as showMessages does, and the statuses its receipts moved. Messages that
    // are the same values as in the last view (see LocalMessage::sameValue) are taken as
    // unchanged without being read, so the cost follows what changed, not the view's length
    // (but for a comparison of identities per message).
    Changes showView(
        const ChatView &view, std::optional<std::int64_t> unreadAfter, bool reading = false)
    {
        return showView(view, ViewChanges {}, unreadAfter, reading);
    }
    // The same after a change that names what it changed: only the messages from the deepest
    // named one to the newest end are looked at, so one new message costs the same in any
    // chat. A change that does not fit the held view is taken as a whole.
    Changes showView(const ChatView &view, const ViewChanges &changes,
        std::optional<std::int64_t> unreadAfter, bool reading = false);
    // Receipts moved: outgoing rows with a sequence in (from, to] show another status.
    void statusesChanged(std::int64_t from, std::int64_t to);
    void setSelected(std::set<std::string> selected);
    void setHighlighted(std::optional<std::string> highlighted);
    void setQuery(const QString &query);

    int size() const { return static_cast<int>(m_rows.size()); }
    const TimelineItem &item(int row) const { return m_rows[static_cast<std::size_t>(row)].item; }
    // The unread divider's row, -1 when there is none.
    int unreadRow() const;
    // Ids of ordinary shown messages whose lower-cased text contains `query`, newest first.
    std::vector<std::string> matches(const QString &query) const;
    Q_INVOKABLE static QString unreadBadge(int count);
    // The row of a message, -1 when it is not shown.
    Q_INVOKABLE int rowOf(const QString &messageId) const;

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // A row's local time, read once per message version.
    struct Stamp
    {
        QDate day;
        qint64 ms = 0;
        // Exact, to place alerts as the full layout does.
        qint64 us = 0;
    };
    struct Row
    {
        TimelineItem item;
        std::optional<Stamp> stamp;
    };

private:
    static std::string keyOf(const TimelineItem &item);
    static const LocalMessage *messageOf(const TimelineItem &item);
    static bool sameContent(const TimelineItem &a, const TimelineItem &b);
    // The new shown list against the rows' messages: `p` first and `s` last messages are
    // unchanged, the `middle` ones between came or changed.
    struct Window
    {
        std::size_t p = 0;
        std::size_t s = 0;
        std::vector<const LocalMessage *> middle;
    };
    Changes layOut(const Window &window, std::optional<std::int64_t> unreadAfter, bool reading);
    // The unchanged ends of the held view against `messages` as a change set names them: `p`
    // first and `s` last messages; false when the set cannot say.
    bool narrow(const ViewChanges &changes, const std::vector<LocalMessage> &messages,
        std::size_t &p, std::size_t &s) const;
    const LocalMessage &rowMessage(std::size_t ordinal) const
    {
        return *messageOf(m_rows[m_messageRows[ordinal]].item);
    }
    void indexMessageRows(std::size_t fromOrdinal, std::size_t fromRow);
    void replaceRows(std::size_t from, std::size_t to, std::vector<Row> rows);
    void changeRows(
        const std::function<bool(const MessageEntry &)> &affected, const QList<int> &roles = {});
    QVariant messageData(const MessageEntry &entry, int role) const;
    QString noticeText(const LocalMessage &message) const;

    std::vector<Row> m_rows;
    // The row of each message row, in order.
    std::vector<std::size_t> m_messageRows;
    // The last view's messages, held so that their values stay whom they were, and how many of
    // them are shown before each (one more entry than messages).
    std::vector<LocalMessage> m_view;
    std::vector<std::size_t> m_shownBefore {0};
    // How often each id stands in m_view.
    std::unordered_map<std::string, int> m_held;
    // The rows are the layout of m_view's shown messages.
    bool m_mirrored = false;
    Inputs m_inputs;
    // The rows are the layout of the last message list with m_placed.
    bool m_laidOut = false;
    // The alerts to show, by time, and those the rows show with the message (ordinal among the
    // shown ones; the count of them for the end) each stands before.
    std::vector<TimelineAlert> m_alerts;
    struct PlacedAlert
    {
        TimelineAlert alert;
        std::size_t before = 0;
    };
    std::vector<PlacedAlert> m_placed;
    bool m_alertsChanged = false;
    std::optional<std::int64_t> m_unreadAfter;
    std::optional<std::int64_t> m_threshold;
    std::int64_t m_seenSequence = 0;
    std::int64_t m_highestSequence = 0;
    // The message (index among the messages) the unread divider stands before.
    std::optional<std::size_t> m_unreadMessage;
    bool m_hasUnread = false;
    // The receipts (delivered, read) the statuses show.
    std::optional<std::pair<std::int64_t, std::int64_t>> m_receipts;
    // Ids that some shown row quotes: a change of one of them redraws its quotes.
    std::set<std::string> m_quoted;
};

} // namespace chats
