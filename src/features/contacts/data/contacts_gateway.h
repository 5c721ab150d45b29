#pragma once

#include "core/state/provider.h"
#include "features/contacts/domain/contact.h"

#include <qcoro/qcorotask.h>
#include <vector>

namespace contacts {

class ContactsGateway
{
public:
    static constexpr std::size_t kMaxContacts = 1000;

    virtual ~ContactsGateway() = default;
    // The whole list in the server's order; one bad entry refuses it all. Fails with
    // ContactFailure.
    virtual QCoro::Task<std::vector<Contact>> list() = 0;
    virtual QCoro::Task<void> remove(QString userId) = 0;
};

// The gateway of the active account on the shared HTTP client, rebuilt when either changes.
// Reading it without a registered account fails with ContactFailure "Сначала завершите
// регистрацию.".
extern const core::state::Provider<ContactsGateway> contactsGatewayProvider;

} // namespace contacts
