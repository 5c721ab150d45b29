#include "features/chats/presentation/chat_timeline_model.h"

#include "features/chats/domain/message_rules.h"
#include "features/chats/presentation/message_bubble.h"

#include <QVariantMap>

namespace chats {

namespace {

template <class... Ts> struct Overloaded : Ts...
{
    using Ts::operator()...;
};
template <class... Ts> Overloaded(Ts...) -> Overloaded<Ts...>;

QString text(const Json &map, const char *key)
{
    const auto it = map.find(key);
    return it != map.end() && it->is_string() ? QString::fromStdString(it->get<std::string>())
                                              : QString();
}

QString bodyText(const LocalMessage &message)
{
    try {
        return QString::fromStdString(message.photoId() ? message.photoCaption() : message.text());
    } catch (const core::FormatError &) {
        return {};
    }
}

} // namespace

ChatTimelineModel::ChatTimelineModel(QObject *parent)
    : QAbstractListModel(parent)
{ }

// What a row stands for, so that a new list keeps the rows it shares with the old one (the view
// keeps its scroll position and its delegates).
std::string ChatTimelineModel::keyOf(const TimelineItem &item)
{
    return std::visit(
        Overloaded {
            [](const MessageEntry &e) { return "m:" + e.message.id(); },
            [](const TimelineNotice &e) { return "n:" + e.message.id(); },
            [](const DayDivider &e) { return "d:" + e.date.toString(Qt::ISODate).toStdString(); },
            [](const UnreadDivider &) { return std::string("u"); },
            [](const EmergencyEntry &e) { return "e:" + e.alert.id; },
        },
        item);
}

void ChatTimelineModel::setTimeline(std::vector<TimelineItem> items, Inputs inputs)
{
    m_inputs = std::move(inputs);
    // Rows shared at both ends stay; the differing middle is removed and inserted.
    const std::size_t oldCount = m_items.size();
    const std::size_t newCount = items.size();
    std::size_t head = 0;
    while (head < oldCount && head < newCount && keyOf(m_items[head]) == keyOf(items[head]))
        ++head;
    std::size_t tail = 0;
    while (tail < oldCount - head && tail < newCount - head
        && keyOf(m_items[oldCount - 1 - tail]) == keyOf(items[newCount - 1 - tail]))
        ++tail;
    const auto removeEnd = oldCount - tail;
    const auto insertEnd = newCount - tail;
    if (removeEnd > head) {
        beginRemoveRows({}, static_cast<int>(head), static_cast<int>(removeEnd - 1));
        m_items.erase(m_items.begin() + static_cast<std::ptrdiff_t>(head),
            m_items.begin() + static_cast<std::ptrdiff_t>(removeEnd));
        endRemoveRows();
    }
    if (insertEnd > head) {
        beginInsertRows({}, static_cast<int>(head), static_cast<int>(insertEnd - 1));
        m_items.insert(m_items.begin() + static_cast<std::ptrdiff_t>(head),
            items.begin() + static_cast<std::ptrdiff_t>(head),
            items.begin() + static_cast<std::ptrdiff_t>(insertEnd));
        endInsertRows();
    }
    // The kept rows take their new content (statuses, reactions, selection, highlight).
    m_items = std::move(items);
    if (!m_items.empty())
        emit dataChanged(index(0), index(static_cast<int>(m_items.size()) - 1));
}

QString ChatTimelineModel::unreadBadge(int count)
{
    return unreadBadgeText(count);
}

int ChatTimelineModel::rowOf(const QString &messageId) const
{
    const std::string wanted = messageId.toStdString();
    for (std::size_t i = 0; i < m_items.size(); ++i) {
        if (const auto *entry = std::get_if<MessageEntry>(&m_items[i]);
            entry && entry->message.id() == wanted)
            return static_cast<int>(i);
    }
    return -1;
}

int ChatTimelineModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(m_items.size());
}

QString ChatTimelineModel::noticeText(const LocalMessage &message) const
{
    const QString author
        = message.sender() == m_inputs.peerId ? m_inputs.peerLabel : QStringLiteral("Вы");
    return author + QStringLiteral(": исчезающие сообщения — ")
        + QString::fromStdString(MessageRules::timerLabel(message.timer().value_or(0)));
}

QVariant ChatTimelineModel::messageData(const MessageEntry &entry, int role) const
{
    const LocalMessage &m = entry.message;
    const Json &map = m.map();
    switch (role) {
    case MessageIdRole:
        return QString::fromStdString(m.id());
    case OutgoingRole:
        return entry.outgoing;
    case FirstInGroupRole:
        return entry.firstInGroup;
    case LastInGroupRole:
        return entry.lastInGroup;
    case RichTextRole:
        return richText(textPieces(bodyText(m), m_inputs.query),
            {QStringLiteral("#1b1b1f"), QStringLiteral("#2f6fd6"), QStringLiteral("#ffd54f")});
    case PlainTextRole:
        return bodyText(m);
    case TimeRole:
        return messageTime(m);
    case EditedRole:
        return m.edited();
    case DisappearingRole:
        return map.contains("ttl");
    case ForwardedRole:
        return text(map, "forwarded");
    case SendErrorRole:
        return text(map, "sendError");
    case StatusRole:
    case StatusLabelRole: {
        if (!entry.outgoing || !m_inputs.statusOf)
            return QString();
        const auto status = m_inputs.statusOf(m);
        if (!status)
            return QString();
        return role == StatusRole ? statusName(*status) : statusLabel(*status);
    }
    case ReactionsRole: {
        QVariantList chips;
        for (const auto &group : reactionGroups(m.reactions(), m_inputs.peerId))
            chips.append(
                QVariantMap {{"emoji", group.emoji}, {"count", group.count}, {"mine", group.mine},
                    {"label", reactionLabel(group)}, {"key", reactionKey(group.emoji)}});
        return chips;
    }
    case PreviewTitleRole:
    case PreviewDescriptionRole:
    case PreviewHostRole:
    case PreviewUrlRole:
    case PreviewOpenableRole: {
        const auto preview = m.preview();
        if (!preview)
            return role == PreviewOpenableRole ? QVariant(false) : QVariant(QString());
        const QString url = QString::fromStdString(preview->url);
        if (role == PreviewTitleRole)
            return QString::fromStdString(preview->title);
        if (role == PreviewDescriptionRole)
            return QString::fromStdString(preview->description.value_or(""));
        if (role == PreviewHostRole)
            return previewCardHost(url);
        if (role == PreviewUrlRole)
            return url;
        return openablePreviewUrl(url).has_value();
    }
    case QuoteAuthorRole:
    case QuoteTextRole:
    case HasQuoteRole: {
        const auto quote = m_inputs.quoteOf ? m_inputs.quoteOf(m) : std::nullopt;
        if (role == HasQuoteRole)
            return quote.has_value();
        if (!quote)
            return QString();
        return role == QuoteAuthorRole ? quote->first : QString(quote->second).replace('\n', ' ');
    }
    case HasPhotoRole:
        return m.photoId().has_value();
    case SelectedRole:
        return m_inputs.selected.count(m.id()) > 0;
    case HighlightedRole:
        return m_inputs.highlighted == m.id();
    case QuoteTappableRole:
        return m_inputs.quoteTappable && m_inputs.quoteTappable(m);
    default:
        return {};
    }
}

QVariant ChatTimelineModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    const auto &item = m_items[static_cast<std::size_t>(index.row())];
    return std::visit(Overloaded {
                          [&](const MessageEntry &entry) -> QVariant {
                              if (role == KindRole)
                                  return QStringLiteral("message");
                              return messageData(entry, role);
                          },
                          [&](const TimelineNotice &notice) -> QVariant {
                              if (role == KindRole)
                                  return notice.message.kind() == "call" ? QStringLiteral("call")
                                                                         : QStringLiteral("notice");
                              if (role == LabelRole)
                                  return noticeText(notice.message);
                              if (role == TimeRole)
                                  return messageTime(notice.message);
                              if (role == MessageIdRole)
                                  return QString::fromStdString(notice.message.id());
                              return {};
                          },
                          [&](const DayDivider &day) -> QVariant {
                              if (role == KindRole)
                                  return QStringLiteral("day");
                              if (role == LabelRole)
                                  return dayLabel(day.date, QDateTime::currentDateTime());
                              return {};
                          },
                          [&](const UnreadDivider &) -> QVariant {
                              if (role == KindRole)
                                  return QStringLiteral("unread");
                              if (role == LabelRole)
                                  return QStringLiteral("Новые сообщения");
                              return {};
                          },
                          [&](const EmergencyEntry &alert) -> QVariant {
                              if (role == KindRole)
                                  return QStringLiteral("alert");
                              if (role == TimeRole)
                                  return messageTime(alert.alert.time());
                              if (role == LabelRole)
                                  return m_inputs.peerLabel;
                              if (role == MessageIdRole)
                                  return QString::fromStdString(alert.alert.id);
                              return {};
                          },
                      },
        item);
}

QHash<int, QByteArray> ChatTimelineModel::roleNames() const
{
    return {{KindRole, "kind"}, {MessageIdRole, "messageId"}, {OutgoingRole, "outgoing"},
        {FirstInGroupRole, "firstInGroup"}, {LastInGroupRole, "lastInGroup"},
        {RichTextRole, "richText"}, {PlainTextRole, "plainText"}, {TimeRole, "timeLabel"},
        {EditedRole, "edited"}, {DisappearingRole, "disappearing"}, {ForwardedRole, "forwarded"},
        {SendErrorRole, "sendError"}, {StatusRole, "status"}, {StatusLabelRole, "statusLabel"},
        {ReactionsRole, "reactions"}, {PreviewTitleRole, "previewTitle"},
        {PreviewDescriptionRole, "previewDescription"}, {PreviewHostRole, "previewHost"},
        {PreviewUrlRole, "previewUrl"}, {PreviewOpenableRole, "previewOpenable"},
        {QuoteAuthorRole, "quoteAuthor"}, {QuoteTextRole, "quoteText"}, {HasQuoteRole, "hasQuote"},
        {HasPhotoRole, "hasPhoto"}, {LabelRole, "label"}, {SelectedRole, "selected"},
        {HighlightedRole, "highlighted"}, {QuoteTappableRole, "quoteTappable"}};
}

} // namespace chats
