#pragma once

#include "core/state/container.h"
#include "features/accounts/application/account_controller.h"

#include <QObject>
#include <functional>
#include <memory>

namespace accounts {

// Follows the account controller for a screen: calls `onChange` for every state change and
// when the controller is rebuilt (the storage-error retry), and keeps the holder alive while
// the screen exists.
class AccountStateWatch
{
public:
    AccountStateWatch(
        core::state::Container &container, QObject *context, std::function<void()> onChange);
    ~AccountStateWatch();
    AccountStateWatch(const AccountStateWatch &) = delete;
    AccountStateWatch &operator=(const AccountStateWatch &) = delete;

    const std::shared_ptr<AccountController> &controller() const { return m_controller; }
    // The loaded state, or nullptr while loading or failed.
    const AccountState *state() const;

private:
    void attach(std::shared_ptr<AccountController> controller);

    QObject *m_context;
    std::function<void()> m_onChange;
    std::shared_ptr<AccountController> m_controller;
    QMetaObject::Connection m_connection;
    core::state::Subscription m_subscription;
};

} // namespace accounts
