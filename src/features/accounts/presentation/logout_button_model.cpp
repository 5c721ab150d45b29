/*
 * Turns the account state and the owner's permission into a log-out button. The watch and
 * setAllowed() both announce changes through stateChanged. A press starts a detached coroutine
 * that asks the controller to log out and then reports the result.
 */
#include "features/accounts/presentation/logout_button_model.h"

#include "core/diagnostics/global_diagnostics.h"

#include <QPointer>
#include <qcoro/qcorotask.h>

namespace accounts {

LogoutButtonModel::LogoutButtonModel(
    core::state::Container &container, bool resume, bool localOnly, QObject *parent)
    : QObject(parent)
    , m_watch(container, this, [this] { emit stateChanged(); })
    , m_resume(resume)
    , m_localOnly(localOnly)
{ }

QString LogoutButtonModel::label() const
{
    // Resuming wins over the local flag, so a resumed local log-out also gets this label.
    if (m_resume)
        return QStringLiteral("Завершить выход");
    return m_localOnly ? QStringLiteral("Выйти и удалить локальные данные")
                       : QStringLiteral("Выйти из аккаунта");
}

QString LogoutButtonModel::confirmTitle() const
{
    return m_localOnly ? QStringLiteral("Удалить данные с устройства?")
                       : QStringLiteral("Выйти из аккаунта?");
}

bool LogoutButtonModel::busy() const
{
    const AccountState *state = m_watch.state();
    // No loaded state counts as busy, which also keeps enabled() false until loading succeeds.
    return !state || state->busy;
}

QString LogoutButtonModel::errorText() const
{
    const AccountState *state = m_watch.state();
    return state && state->error ? QString::fromStdString(*state->error) : QString();
}

void LogoutButtonModel::setAllowed(bool allowed)
{
    if (allowed == m_allowed)
        return;
    m_allowed = allowed;
    emit stateChanged();
}

void LogoutButtonModel::logout()
{
    // Checked again here because the call can come from QML whatever the button shows.
    if (!enabled() || !m_watch.controller())
        return;
    core::detach(logoutNow());
}

QCoro::Task<void> LogoutButtonModel::logoutNow()
{
    // The screen may delete this model during the wait below; without the guard, the emit would
    // touch a destroyed object.
    QPointer guard(this);
    // Kept alive here: the controller may be rebuilt while the log-out runs.
    const auto controller = m_watch.controller();
    const bool done = co_await controller->logout(m_localOnly);
    if (guard)
        emit finished(done);
}

} // namespace accounts
