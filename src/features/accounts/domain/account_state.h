#pragma once

#include "features/accounts/domain/stored_account.h"

#include <map>
#include <optional>
#include <string>

namespace accounts {

// What the account screens show. The root view picks the screen from it: the log-out recovery
// screen while `logoutAccountId` is set, the home for an active account, registration otherwise.
struct AccountState
{
    std::optional<StoredAccount> account; // pending or active
    bool busy = false; // an account operation runs; the form and buttons are disabled
    std::optional<std::string> error; // shown by whichever screen shows this state
    std::map<std::string, std::string> fieldErrors; // keyed "nickname" and "displayName"
    std::optional<std::string> logoutAccountId; // a log-out that began and did not finish
    bool localLogout = false; // that log-out does not revoke the device on the server

    bool operator==(const AccountState &) const = default;
};

} // namespace accounts
