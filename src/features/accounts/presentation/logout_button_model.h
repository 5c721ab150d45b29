#pragma once

#include "features/accounts/presentation/account_state_watch.h"

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace QCoro {
template <typename T> class Task;
}

namespace accounts {

// The log-out button wherever it is shown: a new log-out (confirmed in a dialog first), a local
// one that leaves the device registered on the server, or the end of a log-out that began
// earlier (`resume`: its deletion was confirmed then). Also the state of the recovery screen.
class LogoutButtonModel : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the screen that shows it")
    Q_PROPERTY(bool resume READ resume CONSTANT)
    Q_PROPERTY(bool localOnly READ localOnly CONSTANT)
    Q_PROPERTY(QString label READ label CONSTANT)
    Q_PROPERTY(QString confirmTitle READ confirmTitle CONSTANT)
    // An account operation runs (or the state is not loaded): a spinner, and no pressing.
    Q_PROPERTY(bool busy READ busy NOTIFY stateChanged)
    Q_PROPERTY(bool enabled READ enabled NOTIFY stateChanged)
    // The account state's message (the recovery screen shows it).
    Q_PROPERTY(QString errorText READ errorText NOTIFY stateChanged)

public:
    LogoutButtonModel(
        core::state::Container &container, bool resume, bool localOnly, QObject *parent = nullptr);

    bool resume() const { return m_resume; }
    bool localOnly() const { return m_localOnly; }
    QString label() const;
    QString confirmTitle() const;
    bool busy() const;
    bool enabled() const { return m_allowed && !busy(); }
    QString errorText() const;

    // The owner's own condition (the PIN screen while it is not busy).
    void setAllowed(bool allowed);

    // After the confirmation, or at once when resuming. Ignored while busy.
    Q_INVOKABLE void logout();

signals:
    void stateChanged();
    // The log-out ended, finished or not; the state tells which.
    void finished(bool done);

private:
    QCoro::Task<void> logoutNow();

    AccountStateWatch m_watch;
    bool m_resume;
    bool m_localOnly;
    bool m_allowed = true;
};

} // namespace accounts
