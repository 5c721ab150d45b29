#pragma once

// What the encrypted history needs of the PIN lock, and nothing more. The PIN lock fills these
// in (overriding the two holders below); until it does, the account has no PIN session and no
// local PIN records, and tests provide their own.

#include "core/crypto/secret_bytes.h"
#include "core/session/account_cleanup_steps.h"
#include "core/state/provider.h"
#include "core/storage/key_value_store.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <string>

namespace history {

using core::session::PinEnvelopeIdentity;

// The PIN session as it is now. The holder yields a new instance whenever the session changes
// (opened, locked, replaced), so that what watches it is rebuilt.
class PinSessionAccess
{
public:
    virtual ~PinSessionAccess() = default;

    // 0 while there is no session; otherwise a number that names this one session.
    virtual std::uint64_t sessionId() const = 0;
    // The session's account, when there is a session.
    virtual std::optional<std::string> accountId() const = 0;
    virtual std::optional<PinEnvelopeIdentity> envelopeIdentity() const = 0;
    // The session has a protocol lease and it is still valid (not closed, deadlines ahead).
    virtual bool leaseValid() const = 0;

    // Fresh copies of the session's secrets when the session belongs to `accountId` and has
    // them, else none. A session of that account that is no longer valid fails with the PIN
    // protocol failure "sessionExpired". The asking holder wipes its copies when it goes.
    virtual std::optional<core::SecretBytes> pinProofFor(const std::string &accountId) const = 0;
    virtual std::optional<core::SecretBytes> pinGrantFor(const std::string &accountId) const = 0;
    virtual std::optional<core::SecretBytes> localPinKeyFor(const std::string &accountId) const = 0;

    // Drops the session and wipes its secrets; never fails.
    virtual void lock() = 0;
};

// The PIN lock's own entries that the history key store reads or records, on the store it is
// given (the legacy local PIN record and the clean-up index of protocol revisions).
class PinLocalRecords
{
public:
    virtual ~PinLocalRecords() = default;
    // The legacy local record exists and says the device is protected by a PIN. A malformed
    // record fails with the PIN lock's own failure.
    virtual QCoro::Task<bool> protectedByPin(std::string accountId) = 0;
    // The record's key when it exists and the device is not protected.
    virtual QCoro::Task<std::optional<core::SecretBytes>> unprotectedKey(std::string accountId) = 0;
    // Adds the identity's scope to the clean-up index, read back.
    virtual QCoro::Task<void> rememberScope(PinEnvelopeIdentity identity) = 0;
    // The clean-up index exists: the device has been under the PIN lock's protocol.
    virtual QCoro::Task<bool> keepsScopes(std::string accountId) = 0;
    // A history record or a request for a new history of one of the index's revisions is here:
    // the device's history is kept under the protocol. An index that cannot be read counts as one.
    virtual QCoro::Task<bool> keepsProtocolHistory(std::string accountId) = 0;
};

// The current PIN session (default: none).
extern const core::state::Provider<PinSessionAccess> historyPinSessionProvider;

// Builds the PIN lock's record reader over a store (default: none, a device that never had a
// PIN and keeps no clean-up index).
using PinLocalRecordsFactory = std::function<std::shared_ptr<PinLocalRecords>(
    std::string accountId, std::shared_ptr<core::KeyValueStore> store)>;
extern const core::state::Provider<PinLocalRecordsFactory> pinLocalRecordsProvider;

} // namespace history
