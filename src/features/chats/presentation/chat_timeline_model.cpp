/*
 * Serves timeline rows to a Qt view and signals which of them to redraw when an input changes. A
 * read is dispatched on the kind of row, and message rows compute each role on demand from the
 * message and the shared inputs, with no cached result. The setters for selection, highlight and
 * query therefore store the new value before they signal, because a view may read back at once.
 * They share one helper that turns a test on messages into ranges of changed rows, while the
 * lookups by id, text or divider scan the rows.
 */
#include "features/chats/presentation/chat_timeline_model.h"

#include "features/chats/domain/message_rules.h"
#include "features/chats/presentation/message_bubble.h"

#include <QJsonDocument>
#include <QVariantMap>
#include <algorithm>
#include <iterator>

namespace chats {

namespace {

// Joins several lambdas into one callable for std::visit. A new kind of timeline item without a
// matching lambda then fails to compile instead of being ignored at run time.
template <class... Ts> struct Overloaded : Ts...
{
    using Ts::operator()...;
};
template <class... Ts> Overloaded(Ts...) -> Overloaded<Ts...>;

// A missing key and a value that is not a string both give an empty string, so optional fields
// need no check by the caller.
QString text(const Json &map, const char *key)
{
    const auto it = map.find(key);
    return it != map.end() && it->is_string() ? QString::fromStdString(it->get<std::string>())
                                              : QString();
}

// The message's id without a copy; null when it has none.
const std::string *idOf(const LocalMessage &message)
{
    // The pointer leads into the message's own map, so it must not outlive the message or a change
    // of that map.
    const auto it = message.map().find("id");
    return it != message.map().end() && it->is_string() ? &it->get_ref<const std::string &>()
                                                        : nullptr;
}

QString bodyText(const LocalMessage &message)
{
    try {
        // For a photo the caption takes the place of the text. An unreadable body becomes an empty
        // one, so the row can still be drawn.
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
    // The prefixes keep apart items of different kinds that share an id, such as a message and an
    // alert. A day gets a key like "d:2024-03-05", and the unread divider needs only a constant
    // because a list holds at most one.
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

void ChatTimelineModel::changeRows(
    const std::function<bool(const MessageEntry &)> &affected, const QList<int> &roles)
{
    std::optional<std::size_t> first;
    // Closes the open run of affected rows with a single signal; `end` is one past its last row.
    // If rows 2, 3 and 5 are affected, the view hears of 2–3 and then of 5–5. Without an open run
    // it does nothing.
    auto flush = [&](std::size_t end) {
        if (first)
            emit dataChanged(
                index(static_cast<int>(*first)), index(static_cast<int>(end) - 1), roles);
        first.reset();
    };
    for (std::size_t r = 0; r < m_rows.size(); ++r) {
        const auto *entry = std::get_if<MessageEntry>(&m_rows[r].item);
        if (entry && affected(*entry)) {
            if (!first)
                first = r;
        } else {
            // A divider, notice or alert also ends the run, so it is never signalled with the
            // messages around it.
            flush(r);
        }
    }
    // A run that reaches the last row has no later row to close it.
    flush(m_rows.size());
}

void ChatTimelineModel::statusesChanged(std::int64_t from, std::int64_t to)
{
    if (from == to)
        return;
    // Ordering the bounds makes a receipt that moves back redraw the same rows as one that moves
    // forward. From 5 to 8, or from 8 to 5, the sequences 6, 7 and 8 are affected.
    const auto low = std::min(from, to);
    const auto high = std::max(from, to);
    changeRows(
        [&](const MessageEntry &entry) {
            // A message without a sequence counts as 0, which lies outside the range as long as
            // the lower bound is not negative.
            const auto sequence = entry.message.sequence().value_or(0);
            return entry.outgoing && sequence > low && sequence <= high;
        },
        {StatusRole, StatusLabelRole});
}

void ChatTimelineModel::setSelected(std::set<std::string> selected)
{
    if (selected == m_inputs.selected)
        return;
    std::set<std::string> flipped;
    // Only ids in exactly one of the two sets need a redraw: going from {a, b} to {b, c} gives a
    // and c. This has to run before the new set is moved into the inputs.
    std::set_symmetric_difference(m_inputs.selected.begin(), m_inputs.selected.end(),
        selected.begin(), selected.end(), std::inserter(flipped, flipped.end()));
    m_inputs.selected = std::move(selected);
    changeRows(
        [&](const MessageEntry &entry) {
            const auto *id = idOf(entry.message);
            return id && flipped.count(*id) > 0;
        },
        {SelectedRole});
}

void ChatTimelineModel::setHighlighted(std::optional<std::string> highlighted)
{
    if (highlighted == m_inputs.highlighted)
        return;
    // The old id is kept because two rows may change: the one losing the highlight and the one
    // gaining it. Either can be none, which equals no id.
    const auto before = std::exchange(m_inputs.highlighted, std::move(highlighted));
    changeRows(
        [&](const MessageEntry &entry) {
            const auto *id = idOf(entry.message);
            return id && (before == *id || m_inputs.highlighted == *id);
        },
        {HighlightedRole});
}

void ChatTimelineModel::setQuery(const QString &query)
{
    if (query == m_inputs.query)
        return;
    m_inputs.query = query;
    // Every message is signalled, since a row that matched the old query must lose its marks even
    // if the new one does not match it.
    changeRows([](const MessageEntry &) { return true; }, {RichTextRole});
}

QString ChatTimelineModel::unreadBadge(int count)
{
    return unreadBadgeText(count);
}

// Only message rows are searched. Notices and alerts also expose an id through their role, but
// looking that id up here gives -1.
int ChatTimelineModel::rowOf(const QString &messageId) const
{
    const std::string wanted = messageId.toStdString();
    for (std::size_t i = 0; i < m_rows.size(); ++i) {
        if (const auto *entry = std::get_if<MessageEntry>(&m_rows[i].item);
            entry && entry->message.id() == wanted)
            return static_cast<int>(i);
    }
    return -1;
}

int ChatTimelineModel::rowCount(const QModelIndex &parent) const
{
    // The list is flat, so a valid parent, which is itself a row, has no children. Qt expects 0
    // there.
    return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
}

int ChatTimelineModel::unreadRow() const
{
    for (std::size_t i = 0; i < m_rows.size(); ++i) {
        if (std::holds_alternative<UnreadDivider>(m_rows[i].item))
            return static_cast<int>(i);
    }
    return -1;
}

std::vector<std::string> ChatTimelineModel::matches(const QString &query) const
{
    std::vector<std::string> found;
    if (query.isEmpty())
        return found;
    // Rows run from oldest to newest, so walking them backwards gives the newest match first, the
    // order the search's index relies on.
    for (auto it = m_rows.rbegin(); it != m_rows.rend(); ++it) {
        const auto *entry = std::get_if<MessageEntry>(&it->item);
        if (!entry)
            continue;
        try {
            // Only the text is lower-cased here. A query with capital letters would match nothing,
            // so the caller must lower it first.
            if (QString::fromStdString(entry->message.text()).toLower().contains(query))
                found.push_back(entry->message.id());
        } catch (const core::FormatError &) {
            // No readable text: nothing to match.
        }
    }
    return found;
}

QString ChatTimelineModel::noticeText(const LocalMessage &message) const
{
    // Any sender other than the peer is labelled as the user, as a conversation has just these two
    // sides. A notice without a timer is worded as one with timer 0.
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
        // The text is split by the current query, which is why a change of query has to signal
        // this role.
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
        // Incoming messages have no status, and without a supplier or an answer from it the role
        // is an empty string. Both roles come from one status value, so they must be signalled
        // together.
        if (!entry.outgoing || !m_inputs.statusOf)
            return QString();
        const auto status = m_inputs.statusOf(m);
        if (!status)
            return QString();
        return role == StatusRole ? statusName(*status) : statusLabel(*status);
    }
    case ReactionsRole: {
        QVariantList chips;
        // Each group becomes a map with string keys, so that QML can read its fields by name. The
        // peer id is passed along to work out the groups.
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
        // Without a preview the roles keep their usual types, false for the openable one and an
        // empty string for the others, so a binding never meets an undefined value.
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
        // The supplier is asked anew for each of the three quote roles and may be unset, which
        // counts as no quote.
        const auto quote = m_inputs.quoteOf ? m_inputs.quoteOf(m) : std::nullopt;
        if (role == HasQuoteRole)
            return quote.has_value();
        if (!quote)
            return QString();
        // Line breaks in the quoted text become spaces, so "a\nb" is handed over as "a b".
        return role == QuoteAuthorRole ? quote->first : QString(quote->second).replace('\n', ' ');
    }
    case HasPhotoRole:
        return m.photoId().has_value();
    case SelectedRole:
        return m_inputs.selected.count(m.id()) > 0;
    case HighlightedRole:
        // Compares an optional with a string: with nothing highlighted the result is false for
        // every id.
        return m_inputs.highlighted == m.id();
    case QuoteTappableRole:
        return m_inputs.quoteTappable && m_inputs.quoteTappable(m);
    default:
        return {};
    }
}

QVariant ChatTimelineModel::data(const QModelIndex &index, int role) const
{
    // A view may ask with an invalid or outdated index; an empty value answers it before the row
    // vector is touched.
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    const auto &item = m_rows[static_cast<std::size_t>(index.row())].item;
    // Each lambda names QVariant as its result because std::visit needs one common return type,
    // and the branches return strings as well as empty values. Roles that a kind of row does not
    // handle give an empty QVariant.
    return std::visit(Overloaded {
                          [&](const MessageEntry &entry) -> QVariant {
                              if (role == KindRole)
                                  return QStringLiteral("message");
                              return messageData(entry, role);
                          },
                          [&](const TimelineNotice &notice) -> QVariant {
                              // Calls are stored as notices and get a kind of their own here, so
                              // that the view can choose another delegate for them.
                              if (role == KindRole)
                                  return notice.message.kind() == "call" ? QStringLiteral("call")
                                                                         : QStringLiteral("notice");
                              if (role == LabelRole)
                                  return noticeText(notice.message);
                              if (role == TimeRole)
                                  return messageTime(notice.message);
                              // The stored entry passes through JSON text to become a QVariant,
                              // which turns its nested objects and lists into values QML can read.
                              if (role == CallRole && notice.message.kind() == "call")
                                  return QJsonDocument::fromJson(
                                      QByteArray::fromStdString(notice.message.map().dump()))
                                      .toVariant();
                              if (role == MessageIdRole)
                                  return QString::fromStdString(notice.message.id());
                              return {};
                          },
                          [&](const DayDivider &day) -> QVariant {
                              if (role == KindRole)
                                  return QStringLiteral("day");
                              // The label is worked out against the clock at each read, so the
                              // same row can say "Сегодня" on one read and "Вчера" on a later one.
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
                              // An alert is labelled with the peer's name, since alerts in this
                              // list come from the peer.
                              if (role == LabelRole)
                                  return m_inputs.peerLabel;
                              if (role == MessageIdRole)
                                  return QString::fromStdString(alert.alert.id);
                              if (role == InstructionRole)
                                  return QString::fromStdString(alert.alert.instruction).trimmed();
                              return {};
                          },
                      },
        item);
}

QHash<int, QByteArray> ChatTimelineModel::roleNames() const
{
    // Delegates bind to these strings, so a renamed one has to change in QML as well. A new role
    // also needs an entry here, or no delegate can reach it by name.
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
        {HighlightedRole, "highlighted"}, {QuoteTappableRole, "quoteTappable"}, {CallRole, "call"},
        {InstructionRole, "instruction"}};
}

} // namespace chats
