#pragma once

#include "features/accounts/domain/stored_account.h"

#include <optional>
#include <qcoro/qcorotask.h>
#include <string>

namespace accounts {

// Where the device keeps its account, the activation of a pending registration and the marker
// of a log-out that has begun.
class AccountStore
{
public:
    virtual ~AccountStore() = default;

    // The stored account (legacy record migrated, activation applied), or none.
    virtual QCoro::Task<std::optional<StoredAccount>> load() = 0;
    // Writes a new account once, or records the activation of the stored one; never replaces
    // a stored account with a different one.
    virtual QCoro::Task<void> save(StoredAccount account) = 0;
    virtual QCoro::Task<void> beginLogout(std::string accountId, bool local) = 0;
    virtual QCoro::Task<std::optional<std::string>> pendingLogoutAccountId() = 0;
    virtual QCoro::Task<bool> pendingLocalLogout() = 0;
    // Clears the account data, then removes the log-out marker.
    virtual QCoro::Task<void> finishLogout() = 0;
    // Removes the legacy record, the activation record and the account record; not the marker.
    virtual QCoro::Task<void> clear() = 0;
};

} // namespace accounts
