#pragma once

#include "core/state/async_value.h"
#include "core/state/provider.h"
#include "features/contacts/domain/contact.h"

#include <QObject>
#include <memory>
#include <qcoro/qcorotask.h>
#include <vector>

namespace core::state {
class Container;
}

namespace contacts {

// The contact list as loaded once from the gateway: loading, the list, or the failure.
// Invalidating the holder loads it again.
class ContactList : public QObject
{
    Q_OBJECT

public:
    using State = core::state::AsyncValue<std::vector<Contact>>;

    void dispose() { m_current = false; }
    const State &state() const { return m_state; }
    // Starts the load; the state is loading until it ends.
    QCoro::Task<void> load(core::state::Container &container);

signals:
    void stateChanged();

private:
    State m_state;
    bool m_current = true;
};

// Disposed when nothing watches it; rebuilt with the gateway (another account or client).
extern const core::state::Provider<ContactList> contactsProvider;

} // namespace contacts
