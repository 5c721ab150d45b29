#pragma once

// What the root view shows, from the account state, the lock curtain and the PIN session: the
// home page and the layers above it. A pure choice, so that every combination can be checked.

#include <QString>
#include <optional>

namespace app {

enum class RootHome {
    Loading, // a spinner while the account state loads
    StorageError, // the account state could not be read; nothing was deleted
    LogoutRecovery, // a log-out began earlier and has not finished
    Registration, // no account, or one whose registration is not finished
    Home, // the active account's home behind its gates
};

struct RootInputs
{
    enum class AccountLoad { Loading, Failed, Loaded };

    AccountLoad load = AccountLoad::Loading;
    QString storageFailureCode = {}; // when Failed: the diagnostics code shown
    bool hasAccount = false;
    bool accountActive = false; // phase `active`
    QString accountId = {};
    bool busy = false;
    bool logoutPending = false;
    bool curtain = false;
    std::optional<QString> pinSessionAccountId = {}; // none: no PIN session

    bool operator==(const RootInputs &) const = default;
};

struct RootView
{
    RootHome home = RootHome::Loading;
    QString storageFailureCode = {};
    QString pinGateAccountId = {}; // empty: no PIN gate (no active account)
    bool busyVeil = false;
    bool locked = false; // told to the call lock-screen guard
    bool curtain = false;
    bool callPermissionPrompt = false;

    bool operator==(const RootView &) const = default;
};

RootView chooseRootView(const RootInputs &inputs);

} // namespace app
