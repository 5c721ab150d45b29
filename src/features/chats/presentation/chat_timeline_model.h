#pragma once

// The timeline as a list for the chat screen's view: one row per entry, newest last, with what
// the bubble or chip of that row draws.

#include "features/chats/presentation/chat_timeline.h"

#include <QAbstractListModel>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <set>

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

    explicit ChatTimelineModel(QObject *parent = nullptr);

    void setTimeline(std::vector<TimelineItem> items, Inputs inputs);
    const std::vector<TimelineItem> &items() const { return m_items; }
    Q_INVOKABLE static QString unreadBadge(int count);
    // The row of a message, -1 when it is not shown.
    Q_INVOKABLE int rowOf(const QString &messageId) const;

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

private:
    static std::string keyOf(const TimelineItem &item);
    QVariant messageData(const MessageEntry &entry, int role) const;
    QString noticeText(const LocalMessage &message) const;

    std::vector<TimelineItem> m_items;
    Inputs m_inputs;
};

} // namespace chats
