/*
 * Joins the search controller's state with the contact list and the request port for the page.
 * follow() keeps the held controller and list equal to what the providers currently give, and the
 * change signals of all three sources feed the single `changed` signal. The readers compute their
 * values from live state on each call, so nothing has to be kept in step. An unblock ends with a
 * new search to refresh the relationships.
 */
#include "features/users/presentation/user_search_screen_model.h"

#include "features/contacts/application/contact_list.h"
#include "features/contacts/application/requests_port.h"
#include "features/contacts/domain/contact.h"
#include "features/users/application/user_search_controller.h"

#include <algorithm>

namespace users {

UserSearchScreenModel::UserSearchScreenModel(
    core::state::Container &container, contacts::RequestsPort *requests, QObject *parent)
    : QObject(parent)
    , m_container(container)
    , m_requests(requests)
{
    // Watching the controller keeps it while the screen lives; it starts empty on every visit.
    m_controllerWatch = m_container.listen<UserSearchController>(
        userSearchControllerProvider, [this](std::shared_ptr<UserSearchController>) { follow(); });
    m_contactsWatch = m_container.listen<contacts::ContactList>(
        contacts::contactsProvider, [this](std::shared_ptr<contacts::ContactList>) { follow(); });
    // The port may be null; actionOf() then decides from the contacts and the server's
    // relationship text, and unblocking does nothing.
    if (m_requests)
        connect(
            m_requests, &contacts::RequestsPort::changed, this, &UserSearchScreenModel::changed);
    // The readers dereference m_controller without a check, so it has to be set before the
    // constructor ends.
    follow();
}

UserSearchScreenModel::~UserSearchScreenModel() = default;

void UserSearchScreenModel::follow()
{
    const auto controller = m_container.read(userSearchControllerProvider);
    // Rewired only for a different object: connecting to the same one again would deliver
    // `changed` twice for each change. The old controller is still held at this point, so it is
    // alive for the disconnect.
    if (controller != m_controller) {
        if (m_controller)
            disconnect(m_controller.get(), nullptr, this, nullptr);
        m_controller = controller;
        connect(m_controller.get(), &UserSearchController::stateChanged, this,
            &UserSearchScreenModel::changed);
    }
    const auto list = m_container.read(contacts::contactsProvider);
    if (list != m_contacts) {
        // On the first pass this connection is empty, and disconnecting an empty one has no
        // effect.
        disconnect(m_contactsConnection);
        m_contacts = list;
        m_contactsConnection = connect(m_contacts.get(), &contacts::ContactList::stateChanged, this,
            &UserSearchScreenModel::changed);
    }
    emit changed();
}

QString UserSearchScreenModel::query() const
{
    return m_controller->state().query;
}

void UserSearchScreenModel::setQuery(const QString &query)
{
    m_controller->setQuery(query);
}

bool UserSearchScreenModel::busy() const
{
    return m_controller->state().busy;
}

QString UserSearchScreenModel::errorText() const
{
    return m_controller->state().error.value_or(QString());
}

QString UserSearchScreenModel::hint() const
{
    const auto &state = m_controller->state();
    // Keeps the hint and the error text from appearing together. Otherwise there is a hint before
    // the first search and for an empty page, and none once there are users to list.
    if (state.busy || state.error)
        return {};
    if (!state.page)
        return QStringLiteral("Введите начало ника — минимум 2 символа. Ваш аккаунт в результатах "
                              "не показывается.");
    if (state.page->users.empty())
        return QStringLiteral("Пользователи не найдены. Попробуйте другой ник.");
    return {};
}

bool UserSearchScreenModel::hasMore() const
{
    const auto &state = m_controller->state();
    return !state.busy && !state.error && state.page && state.page->hasMore;
}

// The first match wins: a block outranks a contact, and a contact outranks pending requests. At
// each step the local knowledge or the server's word is enough, so a user blocked locally whose
// relationship reads "accepted" still gives "unblock". A relationship not named here, such as
// "none", ends in "request" unless local data says otherwise.
QString UserSearchScreenModel::actionOf(const QString &id, const QString &relationship) const
{
    if ((m_requests && m_requests->blocked(id)) || relationship == QStringLiteral("blocked"))
        return QStringLiteral("unblock");
    // Null while the list has no value; the relationship text then decides alone.
    const auto *list = m_contacts ? m_contacts->state().value() : nullptr;
    // Being listed is not enough: an entry without canMessage does not by itself offer a chat.
    const bool contact = list
        && std::any_of(list->begin(), list->end(),
            [&](const contacts::Contact &entry) { return entry.id == id && entry.canMessage; });
    if (contact || relationship == QStringLiteral("accepted"))
        return QStringLiteral("chat");
    if ((m_requests && m_requests->incomingFrom(id)) || relationship == QStringLiteral("incoming"))
        return QStringLiteral("incoming");
    if ((m_requests && m_requests->outgoingTo(id)) || relationship == QStringLiteral("outgoing"))
        return QStringLiteral("outgoing");
    return QStringLiteral("request");
}

QVariantList UserSearchScreenModel::results() const
{
    const auto &state = m_controller->state();
    QVariantList items;
    if (state.busy || state.error || !state.page)
        return items;
    for (const auto &user : state.page->users) {
        // Absent optional texts become empty strings. The action and busy flag are worked out anew
        // on each call, so a change in the port or the contacts shows without another search.
        items.append(QVariantMap {{QStringLiteral("id"), user.id},
            {QStringLiteral("title"), contacts::contactTitle(user.displayName, user.nickname)},
            {QStringLiteral("nickname"), user.nickname},
            {QStringLiteral("displayName"), user.displayName.value_or(QString())},
            {QStringLiteral("avatarId"), user.avatarId.value_or(QString())},
            {QStringLiteral("action"), actionOf(user.id, user.relationship)},
            {QStringLiteral("busy"), m_requests && m_requests->busy(user.id)}});
    }
    return items;
}

void UserSearchScreenModel::search()
{
    // search() emits stateChanged before it first suspends, and a handler could lead follow() to
    // replace m_controller; the local copy keeps the object alive through the call.
    const auto controller = m_controller;
    controller->search();
}

void UserSearchScreenModel::unblock(const QString &userId)
{
    unblockNow(userId);
}

// Takes the id by value because the coroutine may outlive the string that unblock() was given by
// reference.
QCoro::Task<void> UserSearchScreenModel::unblockNow(QString userId)
{
    QPointer guard(this);
    if (!m_requests)
        co_return;
    // Passing false lifts the block. A returned message is shown, yet the search below runs in
    // either case, so the row is refreshed after a failure too.
    const auto message = co_await m_requests->block(userId, false);
    if (!guard)
        co_return;
    if (message)
        emit notice(*message);
    search(); // the relationship shown comes from the server again
}

} // namespace users
