#pragma once

#include "core/state/async_value.h"
#include "features/accounts/domain/account_state.h"

#include <QObject>
#include <QString>
#include <memory>
#include <qcoro/qcorotask.h>

namespace core::state {
class Container;
}

namespace accounts {

class AccountStore;

// The one place where this device's account changes: it loads the stored account, registers
// (or resumes an interrupted registration), logs out, and cleans up when the server says this
// device was revoked. The three operations exclude each other: a call while one runs is
// ignored, not queued. Results are written only while this controller is still the current
// one of its holder.
class AccountController : public QObject, public std::enable_shared_from_this<AccountController>
{
    Q_OBJECT

public:
    using State = core::state::AsyncValue<AccountState>;

    explicit AccountController(core::state::Container &container);

    // Starts the initial load; the state is loading until it ends.
    void start();
    // The holder let go of this controller: running operations finish but change nothing.
    void dispose() { m_current = false; }

    const State &state() const { return m_state; }
    bool isRunning() const { return m_running; }

    // Texts as typed in the form; ignored for a resumed registration, which sends the stored
    // attempt again.
    QCoro::Task<void> registerAccount(QString displayName, QString nickname);
    // True when the log-out finished.
    QCoro::Task<bool> logout(bool localOnly = false);
    QCoro::Task<void> deviceRevoked();

signals:
    void stateChanged();

private:
    QCoro::Task<void> load();
    QCoro::Task<void> recoverFromRegistration(std::exception_ptr failure,
        std::shared_ptr<AccountStore> store, std::optional<StoredAccount> account);
    void setState(State state);

    core::state::Container &m_container;
    State m_state;
    bool m_running = false;
    bool m_current = true;
};

} // namespace accounts
