/*
 * Turns the editor's contacts into rows for QML: one model copies the chosen recipients in
 * selection order, the other filters and sorts the contacts that can still be added. Both replace
 * their rows inside a model reset. The picker's rows are pointers into its own contact list, so
 * new contacts or a new selection go through setSource, which ends in refilter, as does a new
 * search. refilter then emits rowsChanged, on which emptyText is read again.
 */
#include "emergency_recipient_rows.h"

#include <QRegularExpression>
#include <algorithm>

namespace emergency {
namespace {

// Returns a pointer into contacts, valid only while that vector is unchanged, or null when the
// contact is gone.
const EmergencyEditorContact *find(
    const std::vector<EmergencyEditorContact> &contacts, const QString &id)
{
    const auto it
        = std::find_if(contacts.begin(), contacts.end(), [&](const auto &c) { return c.id == id; });
    return it == contacts.end() ? nullptr : &*it;
}

QString titleOf(const EmergencyEditorContact &c)
{
    return c.displayName && !c.displayName->isEmpty() ? *c.displayName : c.nickname;
}

} // namespace

// Unavailable leaves the switch for the final return, which also covers a value outside the
// enumerators. Without a default label, compilers can warn about a new enumerator.
QString readinessText(EmergencyRecipientReadiness readiness)
{
    switch (readiness) {
    case EmergencyRecipientReadiness::Confirmed:
        return QStringLiteral("Готов получать тревоги");
    case EmergencyRecipientReadiness::Depleted:
        return QStringLiteral("Контакту нужно открыть приложение для подготовки новых тревог");
    case EmergencyRecipientReadiness::WaitingForTrust:
        return QStringLiteral("Контакту нужно открыть обновлённое приложение");
    case EmergencyRecipientReadiness::Unavailable:
        break;
    }
    return QStringLiteral("Получение тревог недоступно");
}

EmergencyRecipientListModel::EmergencyRecipientListModel(QObject *parent)
    : QAbstractListModel(parent)
{ }

int EmergencyRecipientListModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
}

QVariant EmergencyRecipientListModel::data(const QModelIndex &index, int role) const
{
    // Refuses invalid indexes, rows out of range and indexes of another model, so the unchecked
    // access to m_rows below stays in bounds.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const auto &row = m_rows[static_cast<std::size_t>(index.row())];
    switch (role) {
    case RecipientIdRole:
        return row.id;
    case TitleRole:
        return row.title;
    case ReadinessRole:
        return row.readiness;
    case InstructionRole:
        return row.instruction;
    case AvatarIdRole:
        return row.avatarId;
    case NicknameRole:
        return row.nickname;
    case DisplayNameRole:
        return row.displayName;
    default:
        return {};
    }
}

QHash<int, QByteArray> EmergencyRecipientListModel::roleNames() const
{
    return {{RecipientIdRole, "recipientId"}, {TitleRole, "title"}, {ReadinessRole, "readiness"},
        {InstructionRole, "instruction"}, {AvatarIdRole, "avatarId"}, {NicknameRole, "nickname"},
        {DisplayNameRole, "displayName"}};
}

// Makes one row per id, in the order of ids. An id without a contact keeps the placeholder title
// and its instruction, so a vanished recipient stays visible and can be removed.
void EmergencyRecipientListModel::reset(const std::vector<QString> &ids,
    const std::vector<EmergencyEditorContact> &contacts,
    const std::map<QString, QString> &instructions)
{
    beginResetModel();
    m_rows.clear();
    for (const auto &id : ids) {
        Row row {id, QStringLiteral("Контакт больше недоступен"),
            readinessText(EmergencyRecipientReadiness::Unavailable), {}, {}, {}, {}};
        if (const auto *c = find(contacts, id)) {
            row.title = titleOf(*c);
            row.readiness = readinessText(c->readiness);
            row.avatarId = c->avatarId.value_or(QString());
            row.nickname = c->nickname;
            row.displayName = c->displayName.value_or(QString());
        }
        if (const auto it = instructions.find(id); it != instructions.end())
            row.instruction = it->second;
        m_rows.push_back(row);
    }
    endResetModel();
}

EmergencyRecipientPickerModel::EmergencyRecipientPickerModel(QObject *parent)
    : QAbstractListModel(parent)
{ }

int EmergencyRecipientPickerModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
}

QVariant EmergencyRecipientPickerModel::data(const QModelIndex &index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const auto &c = *m_rows[static_cast<std::size_t>(index.row())];
    switch (role) {
    case RecipientIdRole:
        return c.id;
    case TitleRole:
        return titleOf(c);
    // Display name "Anna", nickname "anna7" and a depleted key give two lines, the nickname and
    // the readiness. A confirmed contact without a display name gives an empty string.
    case SubtitleRole: {
        QStringList lines;
        if (c.displayName && !c.displayName->isEmpty())
            lines << c.nickname;
        if (c.readiness != EmergencyRecipientReadiness::Confirmed)
            lines << readinessText(c.readiness);
        return lines.join(QLatin1Char('\n'));
    }
    case ChoosableRole:
        return c.target.has_value();
    case NicknameRole:
        return c.nickname;
    case DisplayNameRole:
        return c.displayName.value_or(QString());
    case AvatarIdRole:
        return c.avatarId.value_or(QString());
    default:
        return {};
    }
}

QHash<int, QByteArray> EmergencyRecipientPickerModel::roleNames() const
{
    return {{RecipientIdRole, "recipientId"}, {TitleRole, "title"}, {SubtitleRole, "subtitle"},
        {ChoosableRole, "choosable"}, {NicknameRole, "nickname"}, {DisplayNameRole, "displayName"},
        {AvatarIdRole, "avatarId"}};
}

// Lowering comes first so that Ё has become ё before the replacement: "Алёна" gives "алена".
// Search words and contact names must both pass through here to match.
QString EmergencyRecipientPickerModel::normalised(const QString &text)
{
    auto lower = text.toLower();
    lower.replace(QChar(0x0451), QChar(0x0435));
    return lower;
}

void EmergencyRecipientPickerModel::setSearch(const QString &search)
{
    if (search == m_search)
        return;
    m_search = search;
    emit searchChanged();
    refilter();
}

// Replacing m_contacts leaves the pointers in m_rows stale, so refilter has to follow before the
// rows are read.
void EmergencyRecipientPickerModel::setSource(
    std::vector<EmergencyEditorContact> contacts, std::vector<QString> selected)
{
    m_contacts = std::move(contacts);
    m_selected = std::move(selected);
    refilter();
}

// Tells three reasons for an empty list apart: the search matches none of the remaining
// candidates, every offered contact is already selected, or no contact can be offered. The
// conditions must agree with those in refilter.
QString EmergencyRecipientPickerModel::emptyText() const
{
    if (!m_rows.empty())
        return {};
    const auto offered
        = [](const EmergencyEditorContact &c) { return c.canMessage && c.consentId; };
    const bool candidates = std::any_of(m_contacts.begin(), m_contacts.end(), [&](const auto &c) {
        return offered(c)
            && std::find(m_selected.begin(), m_selected.end(), c.id) == m_selected.end();
    });
    if (candidates)
        return QStringLiteral("Контакты не найдены.");
    if (std::any_of(m_contacts.begin(), m_contacts.end(), offered))
        return QStringLiteral("Все контакты уже добавлены.");
    return QStringLiteral("Пока нет принятых контактов.");
}

void EmergencyRecipientPickerModel::refilter()
{
    static const QRegularExpression space(QStringLiteral("\\s+"));
    QStringList words;
    for (auto word : normalised(m_search).trimmed().split(space, Qt::SkipEmptyParts)) {
        // Lets a nickname be typed with its @ sign. A lone "@" leaves an empty word, which is
        // dropped and doesn't filter.
        if (word.startsWith(QLatin1Char('@')))
            word.remove(0, 1);
        if (!word.isEmpty())
            words << word;
    }
    beginResetModel();
    m_rows.clear();
    for (const auto &c : m_contacts) {
        if (!c.canMessage || !c.consentId
            || std::find(m_selected.begin(), m_selected.end(), c.id) != m_selected.end())
            continue;
        // The space keeps a word from matching across the end of the display name and the start of
        // the nickname, since search words contain no whitespace.
        const auto haystack
            = normalised(c.displayName.value_or(QString()) + QLatin1Char(' ') + c.nickname);
        // Every word must occur, in any order; with no words, all candidates pass.
        if (std::all_of(
                words.begin(), words.end(), [&](const auto &w) { return haystack.contains(w); }))
            m_rows.push_back(&c);
    }
    // Sorts by the same name that titleOf shows, ignoring case and ё; stable sorting keeps equal
    // names in contact order.
    const auto key = [](const EmergencyEditorContact *c) {
        return normalised(
            c->displayName && !c->displayName->isEmpty() ? *c->displayName : c->nickname);
    };
    // Plain character-code order, as the list is compared in tests and by users alike.
    std::stable_sort(m_rows.begin(), m_rows.end(),
        [&](const auto *a, const auto *b) { return key(a) < key(b); });
    endResetModel();
    emit rowsChanged();
}

} // namespace emergency
