#pragma once

#include "core/state/provider.h"

#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <set>
#include <string>

namespace core::state {
class Container;
}

namespace contacts {

// What other areas do when a contact goes, filled in by those areas when they are set up (an
// empty step is skipped): the calls area drops the peer's pairwise call key, the chat engine
// pauses the peer's outgoing queue and forgets its consent.
struct ContactRemovalSteps
{
    std::function<QCoro::Task<void>(std::string accountId, std::string contactId)> removeCallKey;
    std::function<QCoro::Task<void>(std::string contactId)> pausePeer;
};
extern const core::state::Provider<ContactRemovalSteps> contactRemovalStepsProvider;

// Removing contacts: first on the server, then locally, while the contact is marked busy. When
// the server removed the contact and a local step failed, a retry goes on with the local steps
// only, as long as the server does not list the person again: it would refuse to remove the
// contact a second time, but one made anew since must go on the server too.
class ContactActions : public QObject
{
    Q_OBJECT

public:
    static constexpr const char *kBusy = "Операция уже выполняется.";
    static constexpr const char *kNotUpdated = "Не удалось обновить контакты.";

    explicit ContactActions(core::state::Container &container);
    void dispose() { m_current = false; }

    // Ids whose removal runs; each change is a new set.
    std::shared_ptr<const std::set<QString>> busy() const { return m_busy; }
    // None on success, else the message to show.
    QCoro::Task<std::optional<QString>> remove(QString contactId);

signals:
    void busyChanged();

private:
    void setBusy(const QString &id, bool busy);

    core::state::Container &m_container;
    std::shared_ptr<const std::set<QString>> m_busy = std::make_shared<std::set<QString>>();
    std::set<QString> m_removedOnServer; // local steps still owed, unless listed again
    bool m_current = true;
};

// Kept while the process lives; a change of account starts with an empty busy set.
extern const core::state::Provider<ContactActions> contactActionsProvider;

} // namespace contacts
