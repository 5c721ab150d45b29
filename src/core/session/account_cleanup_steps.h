#pragma once

// What the other areas contribute to removing an account's data from this computer. The account
// area runs the clean-ups in a fixed order and calls these steps where they belong; each area
// fills in its own steps (an empty step stops the clean-up before it deletes anything). Steps
// must tolerate data that is already gone: a failed clean-up is run again from the start.

#include "core/crypto/secret_bytes.h"
#include "core/state/provider.h"

#include <QString>
#include <cstdint>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>
#include <string>

namespace core::session {

// Which PIN credential of which device the account's session was opened with.
struct PinEnvelopeIdentity
{
    std::string accountId;
    std::string deviceId;
    std::int64_t revision = 0;
    std::string credentialId;
    bool operator==(const PinEnvelopeIdentity &) const = default;
};

struct AccountCleanupSteps
{
    // The identity of the current PIN session when it belongs to the account, read before the
    // session is locked.
    std::function<std::optional<PinEnvelopeIdentity>(const std::string &accountId)> pinIdentity;
    // Drops the PIN session and wipes its keys. Synchronous, never fails.
    std::function<void()> lockPinSession;
    // Stops the account's chat machinery (call-key preparation, inbox and its event connection,
    // request-key publisher) and closes the chat vault, without starting anything.
    std::function<QCoro::Task<void>()> stopChats;
    // Erases this device's rows of the security-notice ledger (opened with the device secret).
    std::function<QCoro::Task<void>(SecretBytes deviceSecret)> eraseSecurityNotices;
    std::function<QCoro::Task<void>(std::string accountId)> clearCallKeys;
    std::function<QCoro::Task<void>()> hangUpCall;
    std::function<QCoro::Task<void>(
        std::string accountId, std::optional<PinEnvelopeIdentity> identity, bool preservePin)>
        clearPinScopes;
    std::function<QCoro::Task<void>(std::string accountId)> deletePhotoCache;
    // The vault's keychain keys and its files at `databasePath` (and -wal, -shm, -journal).
    std::function<QCoro::Task<void>(QString databasePath, std::string accountId)> deleteChatVault;
    std::function<QCoro::Task<void>(PinEnvelopeIdentity identity)> requestHistoryReset;
    std::function<void()> dropNotificationPayload;
    // Makes the account's per-session holders rebuild on next use (inbox, publishers, counts,
    // history key).
    std::function<void()> rebuildAccountHolders;
};

// One set for the process; areas assign their members when they are set up.
extern const state::Provider<AccountCleanupSteps> accountCleanupStepsProvider;

} // namespace core::session
