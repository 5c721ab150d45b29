/*
 * Turns the contact list, running actions and data fed in by other areas into the rows and flags
 * of the contacts screen, and carries out the row menu's choices. Setters, selection and the
 * watched objects' signals lead to rebuild(), which arranges m_inputs through home::arrange, fills
 * m_rows and emits changed. The container may replace the list and actions holders, so watchList()
 * moves the connections to the current ones first. Menu actions that have to wait run as
 * coroutines and report failures through notice.
 */
#include "features/contacts/presentation/contacts_screen_model.h"

#include "core/time/time_labels.h"
#include "features/accounts/application/account_providers.h"
#include "features/contacts/application/contact_actions.h"
#include "features/contacts/application/contact_list.h"
#include "features/contacts/application/requests_port.h"

#include <QDateTime>
#include <algorithm>

namespace contacts {

namespace {

// QML gets an empty string in place of a missing value.
QString optionalText(const std::optional<QString> &text)
{
    return text.value_or(QString());
}

QVariantMap entry(const QString &value, const QString &text)
{
    return {{QStringLiteral("value"), value}, {QStringLiteral("text"), text}};
}

} // namespace

ContactsScreenModel::ContactsScreenModel(
    core::state::Container &container, RequestsPort *requests, QObject *parent)
    : QObject(parent)
    , m_container(container)
    , m_requests(requests)
{
    // Both callbacks ignore the holder they are given: watchList() reads the current ones from the
    // container itself, so one path serves both providers and the first call below.
    m_listWatch = m_container.listen<ContactList>(
        contactsProvider, [this](std::shared_ptr<ContactList>) { watchList(); });
    m_actionsWatch = m_container.listen<ContactActions>(
        contactActionsProvider, [this](std::shared_ptr<ContactActions>) { watchList(); });
    if (m_requests)
        connect(m_requests, &RequestsPort::changed, this, &ContactsScreenModel::rebuild);
    watchList();
}

ContactsScreenModel::~ContactsScreenModel() = default;

void ContactsScreenModel::watchList()
{
    // A rebuilt holder is a new object: follow the one the container holds now.
    const auto list = m_container.read(contactsProvider);
    // Holders are compared by identity. The same object means its connection still stands, and
    // only the rebuild at the end is needed.
    if (list != m_list) {
        // Without this, a replaced list that something else still holds would go on triggering
        // rebuilds.
        disconnect(m_listConnection);
        m_list = list;
        // Another account's contacts are never shown while this one's load.
        std::string account;
        // A failed read of the account counts as no account.
        try {
            if (const auto active = m_container.read(accounts::activeAccountProvider))
                account = active->id;
        } catch (...) { }
        // A reload for the same account keeps m_shown, so the old rows stay visible until the new
        // list arrives.
        if (account != m_shownAccount)
            m_shown.reset();
        m_shownAccount = account;
        m_listConnection = connect(
            m_list.get(), &ContactList::stateChanged, this, &ContactsScreenModel::rebuild);
    }
    const auto actions = m_container.read(contactActionsProvider);
    if (actions != m_actions) {
        disconnect(m_actionsConnection);
        m_actions = actions;
        m_actionsConnection = connect(
            m_actions.get(), &ContactActions::busyChanged, this, &ContactsScreenModel::rebuild);
    }
    rebuild();
}

void ContactsScreenModel::rebuild()
{
    // Three cases: a loaded list replaces what is shown, a failure clears it, and a list still
    // loading leaves the earlier contacts in place.
    if (const auto *contacts = m_list ? m_list->state().value() : nullptr)
        m_shown = *contacts;
    else if (!m_list || m_list->state().hasError())
        m_shown.reset();
    // These are the contacts before the query and the unread filter apply, so find() and
    // groupCallEnabled() also see people the search hides.
    m_inputs.contacts = m_shown ? *m_shown : std::vector<Contact> {};
    m_inputs.query = m_query;
    m_inputs.unreadOnly = m_unreadOnly;
    const HomeList arranged = home::arrange(m_inputs);
    m_empty = arranged.empty;

    QVariantList lines;
    for (const auto &line : arranged.lines) {
        if (std::holds_alternative<HomeList::ServiceLine>(line)) {
            // The dereference relies on home::arrange giving a service line only when a summary is
            // set.
            const auto &service = *m_inputs.service;
            lines.append(QVariantMap {{QStringLiteral("kind"), QStringLiteral("service")},
                {QStringLiteral("id"), QStringLiteral("service-chat")},
                {QStringLiteral("subtitle"), home::serviceSubtitle(m_inputs.service)},
                {QStringLiteral("unread"), service.unreadCount},
                {QStringLiteral("selected"), m_serviceSelected}});
            continue;
        }
        const auto &contact = std::get<Contact>(line);
        const auto found = m_inputs.previews.find(contact.id);
        // Null when the chat has no preview; the uses below test for that.
        const LinePreview *preview = found == m_inputs.previews.end() ? nullptr : &found->second;
        const auto unread = m_inputs.unread.find(contact.id);
        const bool typing = contact.canMessage && m_typing.count(contact.id) > 0;
        const bool draft = contact.canMessage && preview && preview->draft;
        QString subtitle = typing ? QStringLiteral("печатает…") : home::subtitle(contact, preview);
        const QString prefix = draft ? QStringLiteral("Черновик: ") : QString();
        if (draft)
            subtitle = subtitle.mid(prefix.size());
        // True only with a non-null preview that has a time, so the time and status entries below
        // may dereference it after testing this flag alone.
        const bool timed = contact.canMessage && preview && preview->time;
        lines.append(QVariantMap {{QStringLiteral("kind"), QStringLiteral("contact")},
            {QStringLiteral("id"), contact.id},
            {QStringLiteral("title"), contactTitle(contact.displayName, contact.nickname)},
            {QStringLiteral("nickname"), contact.nickname},
            {QStringLiteral("displayName"), optionalText(contact.displayName)},
            {QStringLiteral("avatarId"), optionalText(contact.avatarId)},
            {QStringLiteral("canMessage"), contact.canMessage}, {QStringLiteral("typing"), typing},
            {QStringLiteral("subtitlePrefix"), prefix}, {QStringLiteral("subtitle"), subtitle},
            {QStringLiteral("time"),
                timed ? core::previewTime(*preview->time, QDateTime::currentDateTime())
                      : QString()},
            // The own message's delivery state, shown with the time when no draft hides it.
            {QStringLiteral("status"),
                timed && preview->own && !draft ? preview->status : QString()},
            {QStringLiteral("statusLabel"), preview ? preview->statusLabel : QString()},
            {QStringLiteral("unread"),
                contact.canMessage && unread != m_inputs.unread.end() ? unread->second : 0},
            {QStringLiteral("pinned"), contact.canMessage && preview && preview->pinned},
            {QStringLiteral("muted"), preview && preview->muted},
            {QStringLiteral("busy"), busy(contact.id)},
            {QStringLiteral("selected"), !m_serviceSelected && m_selectedId == contact.id}});
    }
    m_rows.setLines(std::move(lines));
    // The refresh spin ends with whichever finishes last, the contact list or the requests. A
    // failed list ends it too, as it is no longer loading.
    if (m_refreshing && m_list && !m_list->state().isLoading() && !m_refreshWaitsRequests)
        m_refreshing = false;
    emit changed();
}

// The map replaces the earlier one as a whole: a chat left out of it loses its preview.
void ContactsScreenModel::setPreviews(std::map<QString, LinePreview> previews)
{
    m_inputs.previews = std::move(previews);
    rebuild();
}

void ContactsScreenModel::setUnread(std::map<QString, int> unread)
{
    m_inputs.unread = std::move(unread);
    rebuild();
}

void ContactsScreenModel::setTyping(std::set<QString> typing)
{
    m_typing = std::move(typing);
    rebuild();
}

void ContactsScreenModel::setService(std::optional<ServiceLineSummary> summary)
{
    m_inputs.service = std::move(summary);
    rebuild();
}

void ContactsScreenModel::setIncomingCount(std::optional<int> count)
{
    m_incomingCount = count;
    rebuild();
}

void ContactsScreenModel::setCallExists(bool exists)
{
    // Every change of a call's session comes here; only its start and end matter.
    if (exists == m_callExists)
        return;
    m_callExists = exists;
    rebuild();
}

void ContactsScreenModel::setQuery(const QString &query)
{
    // An unchanged query builds no rows and emits nothing, so a binding that writes the same value
    // back cannot start a loop.
    if (query == m_query)
        return;
    m_query = query;
    rebuild();
}

void ContactsScreenModel::setUnreadOnly(bool on)
{
    if (on == m_unreadOnly)
        return;
    m_unreadOnly = on;
    rebuild();
}

bool ContactsScreenModel::loading() const
{
    return !m_list || m_list->state().isLoading();
}

QString ContactsScreenModel::errorText() const
{
    if (!m_list || !m_list->state().hasError())
        return {};
    // The type behind an exception_ptr shows only by throwing it again. A ContactFailure brings a
    // message ready to show; anything else gets the general text.
    try {
        std::rethrow_exception(m_list->state().error());
    } catch (const ContactFailure &failure) {
        return QString::fromStdString(failure.message());
    } catch (...) {
        return QStringLiteral("Не удалось загрузить контакты.");
    }
}

QString ContactsScreenModel::empty() const
{
    // No empty state is named while waiting or after an error, so the screen does not claim there
    // are no contacts when the list never came.
    if (waiting() || !errorText().isEmpty())
        return {};
    switch (m_empty) {
    case HomeList::Empty::noContacts:
        return QStringLiteral("noContacts");
    case HomeList::Empty::notFound:
        return QStringLiteral("notFound");
    case HomeList::Empty::notFoundUnread:
        return QStringLiteral("notFoundUnread");
    case HomeList::Empty::allRead:
        return QStringLiteral("allRead");
    // Listed instead of a default, so that compilers that check switches over enums can point out
    // a value added later.
    case HomeList::Empty::none:
        break;
    }
    return {};
}

QString ContactsScreenModel::unreadChip() const
{
    return home::unreadChip(home::unreadChats(m_inputs));
}

QString ContactsScreenModel::requestCount() const
{
    // Without a port, nothing counts as loaded and no further page is assumed.
    const int loaded = m_requests ? m_requests->incomingLoaded() : 0;
    const bool more = m_requests && m_requests->incomingMore();
    return home::requestCount(m_incomingCount, loaded, more);
}

bool ContactsScreenModel::groupCallEnabled() const
{
    // Counts people who can be messaged, not rows: of three contacts with one messageable, the
    // result is 1 and the group call stays off. A running call turns it off as well.
    const auto messageable = std::count_if(m_inputs.contacts.begin(), m_inputs.contacts.end(),
        [](const Contact &contact) { return contact.canMessage; });
    return !m_callExists && messageable >= 2;
}

bool ContactsScreenModel::busy(const QString &contactId) const
{
    // Removals are tracked by the contact actions, blocking and other request actions by the port;
    // either one makes the row busy.
    if (m_actions && m_actions->busy()->count(contactId) > 0)
        return true;
    return m_requests && m_requests->busy(contactId);
}

const Contact *ContactsScreenModel::find(const QString &contactId) const
{
    // The pointer returned leads into m_inputs.contacts, which rebuild() assigns anew. Use it at
    // once and do not keep it across a rebuild, a signal or a wait.
    const auto found = std::find_if(m_inputs.contacts.begin(), m_inputs.contacts.end(),
        [&](const Contact &contact) { return contact.id == contactId; });
    return found == m_inputs.contacts.end() ? nullptr : &*found;
}

void ContactsScreenModel::select(const QString &contactId)
{
    m_selectedId = contactId;
    // The service chat and a contact are never selected together; selectService() clears the id
    // for the same reason.
    m_serviceSelected = false;
    rebuild();
}

void ContactsScreenModel::selectService()
{
    m_selectedId.clear();
    m_serviceSelected = true;
    rebuild();
}

QVariantMap ContactsScreenModel::contact(const QString &contactId) const
{
    const Contact *contact = find(contactId);
    if (!contact)
        return {};
    // The values are copied into the map, so unlike the pointer from find() it stays valid after a
    // rebuild. An unknown id gives an empty map, which perform() tests for.
    return {{QStringLiteral("id"), contact->id},
        {QStringLiteral("title"), contactTitle(contact->displayName, contact->nickname)},
        {QStringLiteral("nickname"), contact->nickname},
        {QStringLiteral("displayName"), optionalText(contact->displayName)},
        {QStringLiteral("avatarId"), optionalText(contact->avatarId)},
        {QStringLiteral("canMessage"), contact->canMessage}};
}

QVariantList ContactsScreenModel::menuEntries(const QString &contactId) const
{
    const Contact *contact = find(contactId);
    // A busy contact offers no menu, so a second action cannot be picked while one runs.
    if (!contact || busy(contactId))
        return {};
    QVariantList entries;
    if (!contact->canMessage) {
        entries.append(entry(QStringLiteral("request"), QStringLiteral("Отправить запрос")));
    } else {
        // The menu offers the opposite of the present state. A chat without a preview counts as
        // neither pinned nor muted and gets "pin" and "mute".
        const auto found = m_inputs.previews.find(contactId);
        const bool pinned = found != m_inputs.previews.end() && found->second.pinned;
        const bool muted = found != m_inputs.previews.end() && found->second.muted;
        entries.append(pinned ? entry(QStringLiteral("unpin"), QStringLiteral("Открепить"))
                              : entry(QStringLiteral("pin"), QStringLiteral("Закрепить")));
        entries.append(muted
                ? entry(QStringLiteral("unmute"), QStringLiteral("Включить уведомления"))
                : entry(QStringLiteral("mute"), QStringLiteral("Без звука")));
    }
    entries.append(entry(QStringLiteral("remove"), QStringLiteral("Удалить контакт")));
    entries.append(entry(QStringLiteral("block"), QStringLiteral("Заблокировать")));
    return entries;
}

void ContactsScreenModel::perform(const QString &contactId, const QString &value)
{
    // Checked again here because an action may have started after the menu was opened.
    if (busy(contactId))
        return;
    if (value == QStringLiteral("request")) {
        const QVariantMap peer = contact(contactId);
        // The contact may have left the list since the menu opened; then there is nobody to send
        // to.
        if (!peer.isEmpty())
            emit sendRequestAsked(peer);
    } else if (value == QStringLiteral("remove")) {
        removeNow(contactId);
    } else if (value == QStringLiteral("block")) {
        blockNow(contactId);
    } else if (value == QStringLiteral("pin") || value == QStringLiteral("unpin")
        || value == QStringLiteral("mute") || value == QStringLiteral("unmute")) {
        prefsNow(contactId, value);
    }
}

QCoro::Task<void> ContactsScreenModel::removeNow(QString contactId)
{
    QPointer guard(this);
    // The local shared pointer keeps this actions object alive through the wait, even if the
    // provider is rebuilt meanwhile.
    const auto actions = m_container.read(contactActionsProvider);
    const auto message = co_await actions->remove(contactId);
    // The guard is tested first, since the screen may be gone by now. Success has no message and
    // so gives no notice.
    if (guard && message)
        emit notice(*message, 0);
}

QCoro::Task<void> ContactsScreenModel::blockNow(QString contactId)
{
    QPointer guard(this);
    if (!m_requests)
        co_return;
    const auto message = co_await m_requests->block(contactId, true);
    if (guard && message)
        emit notice(*message, 0);
}

QCoro::Task<void> ContactsScreenModel::prefsNow(QString contactId, QString value)
{
    QPointer guard(this);
    // Exactly one of the two gets a value: "mute" sets muted to true, "unpin" sets pinned to
    // false, and the other stays null.
    std::optional<bool> muted;
    std::optional<bool> pinned;
    if (value == QStringLiteral("mute") || value == QStringLiteral("unmute"))
        muted = value == QStringLiteral("mute");
    else
        pinned = value == QStringLiteral("pin");
    // Without a callback the change cannot be stored, which is reported just like a callback that
    // throws.
    bool failed = !m_chatPrefs;
    if (m_chatPrefs) {
        try {
            co_await m_chatPrefs(contactId, muted, pinned);
        } catch (...) {
            failed = true;
        }
    }
    if (guard && failed)
        emit notice(QString::fromUtf8(kPrefsFailed), 4000);
}

void ContactsScreenModel::refresh()
{
    refreshNow();
}

QCoro::Task<void> ContactsScreenModel::refreshNow()
{
    QPointer guard(this);
    // Both flags are set before watchList(), because it rebuilds at once. The second flag keeps
    // that rebuild from ending the spin before the requests have answered.
    m_refreshing = true;
    m_refreshWaitsRequests = true;
    m_container.invalidate(contactsProvider);
    // Reading the invalidated provider brings the new holder, whose builder starts the load, and
    // moves the connection to it.
    watchList();
    if (m_requests) {
        try {
            co_await m_requests->refresh();
        } catch (...) {
            // The requests keep their own error; the list area shows the contacts' one.
        }
    }
    if (!guard)
        co_return;
    m_refreshWaitsRequests = false;
    rebuild(); // ends the spin once the new list is in
}

void ContactsScreenModel::reloadContacts()
{
    // Reloads the contacts without the refresh spin and without asking the requests port.
    m_container.invalidate(contactsProvider);
    watchList();
}

} // namespace contacts
