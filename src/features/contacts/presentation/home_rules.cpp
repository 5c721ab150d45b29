#include "features/contacts/presentation/home_rules.h"

#include <algorithm>

namespace contacts::home {

namespace {

const QString kServiceSearchText = QStringLiteral("vesk служебный чат");

const LinePreview *previewOf(const HomeInputs &inputs, const Contact &contact)
{
    const auto found = inputs.previews.find(contact.id);
    return found == inputs.previews.end() ? nullptr : &found->second;
}

int unreadOf(const HomeInputs &inputs, const Contact &contact)
{
    const auto found = inputs.unread.find(contact.id);
    return found == inputs.unread.end() ? 0 : found->second;
}

QString oneLine(QString text)
{
    return text.replace(QLatin1Char('\n'), QLatin1Char(' '))
        .replace(QLatin1Char('\r'), QLatin1Char(' '));
}

} // namespace

bool isWide(int width)
{
    return width >= kWideFrom;
}

bool compactAddButton(int width, double textScale)
{
    return (!isWide(width) && width < 500) || 14 * textScale > 20;
}

QString sortName(const QString &title)
{
    QString name = title.toLower();
    name.replace(QChar(u'ё'), QChar(u'е'));
    return name;
}

std::optional<core::UtcTime> activityTime(const Contact &contact, const LinePreview *preview)
{
    std::optional<core::UtcTime> latest = contact.addedAt;
    if (contact.canMessage && preview && preview->time && (!latest || *preview->time > *latest))
        latest = preview->time;
    return latest;
}

bool before(
    const Contact &a, const LinePreview *previewA, const Contact &b, const LinePreview *previewB)
{
    const bool pinnedA = previewA && previewA->pinned;
    const bool pinnedB = previewB && previewB->pinned;
    if (pinnedA != pinnedB)
        return pinnedA;
    const auto timeA = activityTime(a, previewA);
    const auto timeB = activityTime(b, previewB);
    if (timeA || timeB) {
        if (!timeA || !timeB)
            return timeA.has_value();
        if (*timeA != *timeB)
            return *timeA > *timeB;
    }
    const QString nameA = sortName(contactTitle(a.displayName, a.nickname));
    const QString nameB = sortName(contactTitle(b.displayName, b.nickname));
    if (nameA != nameB)
        return nameA < nameB; // code unit by code unit
    return sortName(a.nickname) < sortName(b.nickname);
}

QString subtitle(const Contact &contact, const LinePreview *preview)
{
    const QString at = QStringLiteral("@") + contact.nickname;
    if (!contact.canMessage)
        return at + QStringLiteral(" · Требуется запрос");
    if (preview && preview->draft)
        return QStringLiteral("Черновик: ") + oneLine(*preview->draft);
    if (preview && preview->text) {
        const QString own = preview->own ? QStringLiteral("Вы: ") : QString();
        if (preview->photo) {
            const QString caption = oneLine(*preview->text);
            return own + QStringLiteral("\U0001F4F7 ")
                + (caption.isEmpty() ? QStringLiteral("Фотография") : caption);
        }
        return own + oneLine(*preview->text);
    }
    return at;
}

QString serviceSubtitle(const std::optional<ServiceLineSummary> &summary)
{
    if (!summary || !summary->latestType)
        return QStringLiteral("События безопасности");
    if (summary->latestVersion == 1 && *summary->latestType == QStringLiteral("device.connected"))
        return QStringLiteral("Подключено новое устройство");
    if (summary->latestVersion == 1 && *summary->latestType == QStringLiteral("device.pin-locked"))
        return QStringLiteral("Устройство заблокировано после ошибок PIN");
    return QStringLiteral("Служебное событие Vesk");
}

bool serviceShown(
    const std::optional<ServiceLineSummary> &summary, bool unreadOnly, const QString &query)
{
    if (!summary || !summary->visible)
        return false;
    if (unreadOnly && summary->unreadCount <= 0)
        return false;
    const QString q = query.trimmed().toLower();
    return q.isEmpty() || kServiceSearchText.contains(q);
}

HomeList arrange(const HomeInputs &inputs)
{
    HomeList list;
    const bool service = serviceShown(inputs.service, inputs.unreadOnly, inputs.query);
    if (inputs.contacts.empty() && !service) {
        list.empty = HomeList::Empty::noContacts;
        return list;
    }
    const QString q = inputs.query.trimmed().toLower();
    const QString nick = q.startsWith(QLatin1Char('@')) ? q.mid(1) : q;
    std::vector<const Contact *> kept;
    for (const auto &contact : inputs.contacts) {
        if (inputs.unreadOnly && !(contact.canMessage && unreadOf(inputs, contact) != 0))
            continue;
        const bool found = q.isEmpty()
            || contactTitle(contact.displayName, contact.nickname).toLower().contains(q)
            || (!nick.isEmpty() && contact.nickname.toLower().contains(nick));
        if (found)
            kept.push_back(&contact);
    }
    std::stable_sort(kept.begin(), kept.end(), [&](const Contact *a, const Contact *b) {
        return before(*a, previewOf(inputs, *a), *b, previewOf(inputs, *b));
    });
    if (kept.empty() && !service) {
        if (!inputs.unreadOnly)
            list.empty = HomeList::Empty::notFound;
        else
            list.empty = q.isEmpty() ? HomeList::Empty::allRead : HomeList::Empty::notFoundUnread;
        return list;
    }
    bool placed = !service;
    for (const Contact *contact : kept) {
        if (!placed) {
            const LinePreview *preview = previewOf(inputs, *contact);
            const bool pinned = preview && preview->pinned;
            const auto time = activityTime(*contact, preview);
            const auto &cardTime = inputs.service->latestTime;
            if (!pinned && (!cardTime || !time || !(*time > *cardTime))) {
                list.lines.emplace_back(HomeList::ServiceLine {});
                placed = true;
            }
        }
        list.lines.emplace_back(*contact);
    }
    if (!placed)
        list.lines.emplace_back(HomeList::ServiceLine {});
    return list;
}

int unreadChats(const HomeInputs &inputs)
{
    int count = 0;
    for (const auto &contact : inputs.contacts) {
        if (contact.canMessage && unreadOf(inputs, contact) > 0)
            ++count;
    }
    if (inputs.service && inputs.service->unreadCount > 0)
        ++count;
    return count;
}

QString unreadChip(int unreadChats)
{
    if (unreadChats == 0)
        return QStringLiteral("Непрочитанные");
    return QStringLiteral("Непрочитанные · ") + QString::number(unreadChats);
}

QString requestCount(std::optional<int> known, int loaded, bool morePages)
{
    if (known)
        return QString::number(*known);
    return QString::number(loaded) + (morePages ? QStringLiteral("+") : QString());
}

QString emptyTitle(HomeList::Empty empty)
{
    switch (empty) {
    case HomeList::Empty::noContacts:
        return QStringLiteral("Контактов пока нет");
    case HomeList::Empty::notFound:
    case HomeList::Empty::notFoundUnread:
        return QStringLiteral("Контакты не найдены");
    case HomeList::Empty::allRead:
        return QStringLiteral("Всё прочитано");
    case HomeList::Empty::none:
        break;
    }
    return {};
}

QString emptyText(HomeList::Empty empty)
{
    switch (empty) {
    case HomeList::Empty::noContacts:
        return QStringLiteral("Найдите пользователя по нику и отправьте запрос.");
    case HomeList::Empty::notFound:
        return QStringLiteral("Попробуйте другое имя или ник.");
    case HomeList::Empty::notFoundUnread:
    case HomeList::Empty::allRead:
        return QStringLiteral("Переключитесь на «Все», чтобы увидеть остальные диалоги.");
    case HomeList::Empty::none:
        break;
    }
    return {};
}

} // namespace contacts::home
