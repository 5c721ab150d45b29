/*
 * Removes a contact on the server, then runs the local steps other areas filled in, and returns a
 * message or none. remove() marks the id busy, asks m_removedOnServer whether an earlier try
 * already got past the server, and after full success has the contact list loaded again. Once the
 * provider lets go of the object, m_current is false and a running removal no longer changes the
 * busy set or reloads the list.
 */
#include "features/contacts/application/contact_actions.h"

#include "core/network/http_client_provider.h"
#include "core/state/container.h"
#include "features/accounts/application/account_providers.h"
#include "features/contacts/application/contact_list.h"
#include "features/contacts/data/contacts_gateway.h"

#include <QLoggingCategory>
#include <QPointer>
#include <algorithm>

Q_LOGGING_CATEGORY(lcContacts, "app.contacts")

namespace contacts {

const core::state::Provider<ContactRemovalSteps> contactRemovalStepsProvider {"contactRemovalSteps",
    [](core::state::Ref &) { return std::make_shared<ContactRemovalSteps>(); },
    /*keepAlive=*/true};

ContactActions::ContactActions(core::state::Container &container)
    : m_container(container)
{ }

void ContactActions::setBusy(const QString &id, bool busy)
{
    // The set is copied, so a reader holding the one from busy() keeps a snapshot that does not
    // change under it.
    auto next = std::make_shared<std::set<QString>>(*m_busy);
    if (busy)
        next->insert(id);
    else
        next->erase(id);
    m_busy = std::move(next);
    emit busyChanged();
}

QCoro::Task<std::optional<QString>> ContactActions::remove(QString contactId)
{
    // Check and mark both come before the first wait, so a second call for the same id ends here,
    // while other ids may run side by side.
    if (m_busy->count(contactId))
        co_return QString::fromUtf8(kBusy);
    QPointer<ContactActions> guard(this);
    setBusy(contactId, true);

    std::optional<QString> result;
    bool serverDone = false;
    try {
        const auto gateway = m_container.read(contactsGatewayProvider);
        if (m_removedOnServer.count(contactId)) {
            // The mark stands for one removal only: a person the server lists again has become
            // a contact anew since, and that contact goes on the server too.
            const auto listed = co_await gateway->list();
            // Letter case is ignored: with "ab" marked and "AB" listed, the person counts as
            // listed and the server removal runs again. An empty list leaves the server part done.
            serverDone = std::none_of(listed.begin(), listed.end(), [&](const Contact &contact) {
                return contact.id.compare(contactId, Qt::CaseInsensitive) == 0;
            });
            // The old mark goes before the new removal, so a failure there leaves no claim that
            // the server is done.
            if (!serverDone && guard)
                m_removedOnServer.erase(contactId);
        }
        if (!serverDone) {
            co_await gateway->remove(contactId);
            serverDone = true;
        }
    } catch (const ContactFailure &failure) {
        result = QString::fromStdString(failure.message());
    } catch (const std::exception &) {
        result = QString::fromUtf8(kNotUpdated);
    }

    if (serverDone && guard) {
        // Marked before the first local step, so that a failure in one leaves the mark for the
        // retry.
        m_removedOnServer.insert(contactId);
        // The call key first, then the chat; a failed step skips what follows it.
        const auto steps = m_container.read(contactRemovalStepsProvider);
        const auto account = m_container.read(accounts::activeAccountProvider);
        std::optional<QString> localFailure;
        try {
            if (account && steps->removeCallKey)
                co_await steps->removeCallKey(account->id, contactId.toStdString());
            if (steps->pausePeer)
                co_await steps->pausePeer(contactId.toStdString());
        } catch (const ContactFailure &failure) {
            localFailure = QString::fromStdString(failure.message());
        } catch (const std::exception &e) {
            qCWarning(lcContacts) << "a removed contact's local data kept:" << e.what();
            localFailure = QString::fromUtf8(kNotUpdated);
        }
        if (!guard || !m_current)
            co_return result;
        if (localFailure) {
            result = localFailure;
        } else {
            // Nothing is owed any more. After a local failure this branch is skipped: the mark
            // stays and the list is not reloaded.
            m_removedOnServer.erase(contactId);
            m_container.invalidate(contactsProvider);
        }
    }
    if (guard && m_current)
        setBusy(contactId, false);
    co_return result;
}

const core::state::Provider<ContactActions> contactActionsProvider {"contactActions",
    [](core::state::Ref &ref) {
        ref.watch(accounts::activeAccountProvider);
        ref.watch(core::httpClientProvider);
        try {
            ref.watch(contactsGatewayProvider);
        } catch (...) {
            // Without an account there is nothing to remove; removal says so itself.
        }
        auto actions = std::make_shared<ContactActions>(ref.container());
        // The weak pointer keeps the callback from holding the object alive; dispose() runs only
        // if someone still owns it.
        ref.onDispose([weak = std::weak_ptr<ContactActions>(actions)] {
            if (const auto actions = weak.lock())
                actions->dispose();
        });
        return actions;
    },
    /*keepAlive=*/true};

} // namespace contacts
