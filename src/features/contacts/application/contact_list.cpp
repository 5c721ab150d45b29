#include "features/contacts/application/contact_list.h"

#include "core/network/http_client_provider.h"
#include "core/state/container.h"
#include "features/accounts/application/account_providers.h"
#include "features/contacts/data/contacts_gateway.h"

#include <QPointer>

namespace contacts {

QCoro::Task<void> ContactList::load(core::state::Container &container)
{
    QPointer<ContactList> guard(this);
    State result;
    try {
        const auto gateway = container.read(contactsGatewayProvider);
        auto listed = co_await gateway->list();
        result = State(std::move(listed));
    } catch (...) {
        result = State::failed(std::current_exception());
    }
    if (!guard || !m_current)
        co_return; // the holder let go of this list meanwhile
    m_state = std::move(result);
    emit stateChanged();
}

const core::state::Provider<ContactList> contactsProvider {
    "contacts", [](core::state::Ref &ref) {
        // The account and the client are watched too: a gateway that could not be built (no
        // account yet) is no dependency, and the list must still follow the account.
        ref.watch(accounts::activeAccountProvider);
        ref.watch(core::httpClientProvider);
        // Watched only for its changes: a failure to read it is the list's own failure.
        try {
            ref.watch(contactsGatewayProvider);
        } catch (...) { }
        auto list = std::make_shared<ContactList>();
        ref.onDispose([weak = std::weak_ptr<ContactList>(list)] {
            if (const auto list = weak.lock())
                list->dispose();
        });
        list->load(ref.container());
        return list;
    }};

} // namespace contacts
