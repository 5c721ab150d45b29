#pragma once

#include "core/failure/failure.h"
#include "core/state/provider.h"

#include <functional>
#include <qcoro/qcorotask.h>
#include <string>

namespace accounts {

// Removes an account's data from this computer, in a fixed order, inside the account's
// operation barrier. Every deletion is read back; a failure stops where it happened and the
// next run repeats every step.
using AccountCleanup = std::function<QCoro::Task<void>(std::string accountId)>;

// Full log-out: revokes this device on the server first, then deletes everything local.
extern const core::state::Provider<AccountCleanup> logoutCleanupProvider;
// The same without the server step: local log-out, and the device was revoked elsewhere.
extern const core::state::Provider<AccountCleanup> revokedDeviceCleanupProvider;
// Local chat data only; the PIN and this device's security notices stay, and the next unlock
// starts a new history.
extern const core::state::Provider<AccountCleanup> historyResetProvider;
// Stops the chat machinery and locks, when the application locks.
extern const core::state::Provider<std::function<QCoro::Task<void>()>> lockChatsProvider;

// A step of the clean-up went wrong; the controller shows its own text for it.
class CleanupFailure : public core::Failure
{
public:
    explicit CleanupFailure(std::string message)
        : core::Failure(std::move(message), "cleanup")
    { }
};

} // namespace accounts
