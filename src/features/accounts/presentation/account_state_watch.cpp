/*
 * Keeps one signal connection to whichever account controller is current. The container reports a
 * replaced controller, attach() moves the connection over, and the owner's callback runs after
 * that.
 */
#include "features/accounts/presentation/account_state_watch.h"

#include "features/accounts/application/account_providers.h"

namespace accounts {

AccountStateWatch::AccountStateWatch(
    core::state::Container &container, QObject *context, std::function<void()> onChange)
    : m_context(context)
    , m_onChange(std::move(onChange))
{
    m_subscription = container.listen<AccountController>(
        accountControllerProvider, [this](std::shared_ptr<AccountController> controller) {
            attach(std::move(controller));
            m_onChange();
        });
    // Takes the controller that exists now. This call does not run the callback, so owners read
    // the first state themselves.
    attach(container.read(accountControllerProvider));
}

AccountStateWatch::~AccountStateWatch()
{
    // The connection's lambda captures this object, while its context may live longer.
    QObject::disconnect(m_connection);
}

void AccountStateWatch::attach(std::shared_ptr<AccountController> controller)
{
    // Attaching the same controller again would drop and remake the connection for nothing.
    if (controller == m_controller)
        return;
    QObject::disconnect(m_connection);
    m_controller = std::move(controller);
    if (m_controller)
        m_connection = QObject::connect(m_controller.get(), &AccountController::stateChanged,
            m_context, [this] { m_onChange(); });
}

const AccountState *AccountStateWatch::state() const
{
    return m_controller ? m_controller->state().value() : nullptr;
}

} // namespace accounts
