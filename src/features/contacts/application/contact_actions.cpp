#include "features/contacts/application/contact_actions.h"

#include "core/network/http_client_provider.h"
#include "core/state/container.h"
#include "features/accounts/application/account_providers.h"
#include "features/contacts/application/contact_list.h"
#include "features/contacts/data/contacts_gateway.h"

#include <QLoggingCategory>
#include <QPointer>

Q_LOGGING_CATEGORY(lcContacts, "app.contacts")

namespace contacts {

namespace {

const char *const kNotUpdated = "Не удалось обновить контакты.";

} // namespace

const core::state::Provider<ContactRemovalSteps> contactRemovalStepsProvider {"contactRemovalSteps",
    [](core::state::Ref &) { return std::make_shared<ContactRemovalSteps>(); },
    /*keepAlive=*/true};

ContactActions::ContactActions(core::state::Container &container)
    : m_container(container)
{ }

void ContactActions::setBusy(const QString &id, bool busy)
{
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
    if (m_busy->count(contactId))
        co_return QString::fromUtf8(kBusy);
    QPointer<ContactActions> guard(this);
    setBusy(contactId, true);

    std::optional<QString> result;
    bool serverDone = m_removedOnServer.count(contactId) > 0;
    try {
        if (!serverDone) {
            const auto gateway = m_container.read(contactsGatewayProvider);
            co_await gateway->remove(contactId);
            serverDone = true;
        }
    } catch (const ContactFailure &failure) {
        result = QString::fromStdString(failure.message());
    } catch (const std::exception &) {
        result = QString::fromUtf8(kNotUpdated);
    }

    if (serverDone && guard) {
        m_removedOnServer.insert(contactId);
        // Every local step runs, whichever of them fails.
        const auto steps = m_container.read(contactRemovalStepsProvider);
        const auto account = m_container.read(accounts::activeAccountProvider);
        bool localFailed = false;
        if (account && steps->removeCallKey) {
            try {
                co_await steps->removeCallKey(account->id, contactId.toStdString());
            } catch (const std::exception &e) {
                qCWarning(lcContacts) << "call key of a removed contact kept:" << e.what();
                localFailed = true;
            }
        }
        if (steps->pausePeer) {
            try {
                co_await steps->pausePeer(contactId.toStdString());
            } catch (const std::exception &e) {
                qCWarning(lcContacts) << "removed contact's chat not paused:" << e.what();
                localFailed = true;
            }
        }
        if (!guard || !m_current)
            co_return result;
        if (localFailed) {
            result = QString::fromUtf8(kLocalUnfinished);
        } else {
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
        ref.onDispose([weak = std::weak_ptr<ContactActions>(actions)] {
            if (const auto actions = weak.lock())
                actions->dispose();
        });
        return actions;
    },
    /*keepAlive=*/true};

} // namespace contacts
