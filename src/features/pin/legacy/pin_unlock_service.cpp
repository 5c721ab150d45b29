/*
 * Combines two checks of a legacy PIN: opening the device's local record, and deriving a proof
 * from the server's salt for the server and the history. Unlocking does both and yields the proof
 * with the local key; change and removal first read the status and run that same unlock, then
 * alter the server before the local record. Each operation reads the record and status afresh, and
 * secrets pass between steps as explicit copies.
 */
#include "features/pin/legacy/pin_unlock_service.h"

#include "features/pin/domain/pin_failure.h"
#include "features/pin/legacy/legacy_pin_crypto.h"
#include "features/pin/legacy/legacy_pin_history.h"

namespace pin {

namespace {

Salt freshSalt()
{
    const auto bytes = core::SecretBytes::random(PinCrypto::kSaltSize);
    return Salt(bytes.view().begin(), bytes.view().end());
}

// Duplicates a secret explicitly, so the caller still holds its own after handing the copy to a
// coroutine; an absent secret stays absent.
std::optional<core::SecretBytes> copyOf(const std::optional<core::SecretBytes> &bytes)
{
    if (!bytes)
        return std::nullopt;
    return bytes->copy();
}

// Two present salts of one length and equal bytes; a missing one is never equal.
bool sameSalt(const std::optional<Salt> &a, const std::optional<Salt> &b)
{
    return a && b && *a == *b;
}

} // namespace

PinUnlockService::PinUnlockService(std::shared_ptr<core::HttpClient> client,
    std::string deviceSecret, std::string accountId, std::shared_ptr<core::KeyValueStore> store,
    std::shared_ptr<PinLegacyHistory> history, PinMillisClock clock)
    : m_client(std::move(client))
    , m_deviceSecret(std::move(deviceSecret))
    , m_accountId(std::move(accountId))
    , m_store(std::move(store))
    , m_history(std::move(history))
    , m_clock(std::move(clock))
{ }

// Does nothing without a history. Unlocking awaits it before writing the local record, so a proof
// that fails here leaves that record as it was.
QCoro::Task<void> PinUnlockService::verify(const std::optional<core::SecretBytes> &proof) const
{
    if (m_history)
        co_await m_history->verify(copyOf(proof));
}

QCoro::Task<void> PinUnlockService::bindHistory(
    const std::optional<core::SecretBytes> &proof, const core::SecretBytes &localKey) const
{
    if (m_history)
        co_await m_history->bind(copyOf(proof), localKey.copy());
}

QCoro::Task<PinStatus> PinUnlockService::status() const
{
    const auto record = co_await local().read();
    auto server = co_await api().status();
    const bool localProtection = record && record->isProtected;
    std::optional<core::UtcTime> localLock;
    // Local attempts are looked up by the record's salt, which is dereferenced unchecked: a
    // protected record must carry one.
    if (localProtection) {
        const LocalPinAttempts attempts(m_accountId, m_store, m_clock);
        localLock = co_await attempts.lockedUntil(*record->salt);
    }
    PinStatus status;
    status.configured = localProtection || server.configured;
    status.salt = server.salt;
    status.lockedUntil = server.lockedUntil;
    // The later lock wins: with the server locked until 12:00 and the device until 12:05, 12:05 is
    // reported. A lock on one side only is reported as it is.
    if (localLock && (!status.lockedUntil || *localLock > *status.lockedUntil))
        status.lockedUntil = localLock;
    // A protected record that kept no server salt counts as changed too, since a missing salt
    // never compares equal. An unprotected device never reports a change.
    status.accountPinChanged
        = localProtection && server.configured && !sameSalt(record->serverSalt, server.salt);
    co_return status;
}

QCoro::Task<PinUnlockResult> PinUnlockService::unlock(
    std::string pin, PinStatus status, std::optional<std::string> accountPin) const
{
    const TextWipe wipePin(pin);
    // The wiper needs a string to refer to even without an account PIN. This empty one is declared
    // first, so it is destroyed after the wiper.
    std::string noAccountPin;
    const TextWipe wipeAccount(accountPin ? *accountPin : noAccountPin);
    // Both secrets are zeroed by their holders if anything below fails.
    const auto record = co_await local().read();
    std::optional<core::SecretBytes> localKey;
    if (record) {
        // Always opened with the device's PIN, never the account PIN. The record is passed as a
        // copy because it is consulted again below.
        auto opened = co_await local().unlock(pin, record->copy());
        localKey = std::move(opened);
    }
    std::optional<core::SecretBytes> proof;
    if (status.salt) {
        // With device PIN 1234 and account PIN 5678, 1234 opens the record above and 5678 gives
        // the proof. Without a server salt a protected record is enough and the proof stays empty.
        auto derived = co_await PinCrypto::derive(accountPin ? *accountPin : pin, *status.salt);
        proof = std::move(derived);
    } else if (!record || !record->isProtected) {
        throw PinFailure("PIN ещё не настроен.");
    }
    co_await verify(proof);
    if (!localKey)
        localKey = core::SecretBytes::random(32);
    // The device takes the PIN it was unlocked with as its local PIN.
    if (!record || !record->isProtected)
        co_await local().protect(pin, localKey->copy(), status.salt);
    // Binds copies, so the proof and the key can still be moved into the result.
    co_await bindHistory(proof, *localKey);
    co_return PinUnlockResult {std::move(proof), std::move(*localKey)};
}

QCoro::Task<PinUnlockResult> PinUnlockService::configure(std::string pin) const
{
    const TextWipe wipePin(pin);
    const auto record = co_await local().read();
    if (record && record->isProtected)
        throw PinFailure("На устройстве уже установлен локальный PIN.");
    // The server takes the new salt and proof before anything local is written; if it refuses, the
    // device stays unprotected.
    const auto salt = freshSalt();
    std::optional<core::SecretBytes> proof = co_await PinCrypto::derive(pin, salt);
    co_await api().configure(salt, proof->copy());
    co_await verify(proof);
    // A key the device already uses without a PIN is carried over under the new one; a random key
    // is made only when none is kept.
    auto kept = co_await local().unprotectedKey();
    core::SecretBytes localKey = kept ? std::move(*kept) : core::SecretBytes::random(32);
    co_await local().protect(pin, localKey.copy(), salt);
    co_await bindHistory(proof, localKey);
    co_return PinUnlockResult {std::move(proof), std::move(localKey)};
}

QCoro::Task<PinUnlockResult> PinUnlockService::change(
    std::string currentPin, std::string newPin, std::optional<std::string> accountPin) const
{
    const TextWipe wipeCurrent(currentPin);
    const TextWipe wipeNew(newPin);
    std::string noAccountPin;
    const TextWipe wipeAccount(accountPin ? *accountPin : noAccountPin);
    const auto status = co_await this->status();
    auto unlocked = co_await unlock(currentPin, status, accountPin);
    // Clears the unlocked secrets on every way out, a throw included. The results below are
    // therefore built from copies or from the new proof.
    struct Dispose
    {
        PinUnlockResult &result;
        ~Dispose() { result.dispose(); }
    } disposing {unlocked};
    // The PIN the server currently knows: the account PIN if one was given, else the device's own.
    const std::string &proven = accountPin ? *accountPin : currentPin;
    // The account PIN stays: only this device's local PIN changes.
    if (status.salt && newPin == proven) {
        // For example, device 1234, account 5678, new PIN 5678: the local key is protected again
        // under 5678 with the server's existing salt, and the server is not called.
        co_await local().protect(newPin, unlocked.localKey.copy(), status.salt);
        co_return PinUnlockResult {copyOf(unlocked.proof), unlocked.localKey.copy()};
    }
    const auto salt = freshSalt();
    std::optional<core::SecretBytes> proof = co_await PinCrypto::derive(newPin, salt);
    // Without a server salt there is no old proof to show, so the PIN is configured as a first
    // one; otherwise the old proof accompanies the new salt and proof.
    if (!status.salt) {
        co_await api().configure(salt, proof->copy());
    } else {
        if (!unlocked.proof)
            throw PinFailure("PIN ещё не настроен.");
        co_await api().change(unlocked.proof->copy(), salt, proof->copy());
    }
    // Comes after the server's acceptance, so a refused change leaves the old PIN on the local
    // record. The local key itself does not change.
    co_await local().protect(newPin, unlocked.localKey.copy(), salt);
    co_return PinUnlockResult {std::move(proof), unlocked.localKey.copy()};
}

QCoro::Task<void> PinUnlockService::remove(
    std::string currentPin, std::optional<std::string> accountPin) const
{
    const TextWipe wipeCurrent(currentPin);
    std::string noAccountPin;
    const TextWipe wipeAccount(accountPin ? *accountPin : noAccountPin);
    const auto status = co_await this->status();
    auto unlocked = co_await unlock(currentPin, status, accountPin);
    struct Dispose
    {
        PinUnlockResult &result;
        ~Dispose() { result.dispose(); }
    } disposing {unlocked};
    // A device with only a local PIN has nothing to remove on the server. The local step comes
    // last and receives the key, which needs the current PIN to obtain.
    if (status.salt && unlocked.proof)
        co_await api().remove(unlocked.proof->copy());
    co_await local().remove(unlocked.localKey.copy());
}

} // namespace pin
