/*
 * Opens, wraps and compares the received history key under this device's PIN identity. Each path
 * builds its own HistoryKeys through keysFor, with the link's device secret, the local key and, if
 * present, a grant. binding packs wrap and check as callbacks for the PIN services, while opener
 * and unlock read a key that is already stored. The coroutines take their inputs by value or copy
 * them at the start, and test for cancellation before and after the crypto is created.
 */
#include "features/devices/application/device_link_history.h"

#include "core/session/pin_protocol_failure.h"
#include "features/history/crypto/history_crypto.h"
#include "features/history/crypto/history_key.h"
#include "features/history/data/history_api.h"
#include "features/history/data/history_keys.h"
#include "features/history/domain/history_failure.h"

namespace devices {

namespace {

// Builds one client and key set for one identity. The callbacks copy what they need from self, so
// the result does not depend on that reference.
std::shared_ptr<history::HistoryKeys> keysFor(const DeviceLinkHistory &self,
    std::shared_ptr<core::KeyValueStore> store, const pin::PinEnvelopeIdentity &identity,
    std::shared_ptr<const core::SecretBytes> localKey, std::optional<pin::PinProtocolAccess> access,
    std::shared_ptr<const history::HistoryCrypto> crypto)
{
    history::HistoryApi::PinCredentials credentials;
    // A missing or empty grant leads to a client without one, whose validity rests on alive alone.
    // With a grant, the time must also be strictly before expiresAt.
    if (access && !access->grant.empty()) {
        credentials.pinGrant = std::make_shared<core::SecretBytes>(std::move(access->grant));
        credentials.pinGrantValid = [alive = self.alive, expiresAt = access->expiresAt] {
            return (!alive || alive()) && core::UtcTime::now() < expiresAt;
        };
    } else {
        credentials.pinGrantValid = [alive = self.alive] { return !alive || alive(); };
    }
    const auto gateway = std::make_shared<history::HistoryApi>(
        self.client, self.deviceSecret, std::move(credentials));
    history::HistoryKeys::Options options;
    options.localKey = std::move(localKey);
    options.envelopeIdentity = identity;
    // Must come before the return below, which moves the store away.
    if (self.pinRecords)
        options.pinRecords = self.pinRecords(identity.accountId, store);
    return std::make_shared<history::HistoryKeys>(
        identity.accountId, std::move(store), gateway, std::move(crypto), std::move(options));
}

// An empty alive callback means nothing can cancel, so the call passes.
void requireAlive(const DeviceLinkHistory &self)
{
    if (self.alive && !self.alive())
        throw core::session::PinProtocolFailure(
            "cancelled", "Подключение отменено. Повторите завершение.");
}

// The key stored under the identity must be `open`, compared in constant time.
QCoro::Task<void> requireSame(std::shared_ptr<history::HistoryKeys> keys,
    std::shared_ptr<history::HistoryKey> open, pin::PinHistoryWrapFailures failures)
{
    const auto reopened = co_await keys->unlock();
    // Both parts must match: equal bytes under generation 2 and generation 3 are still different.
    // The comparison is done before dispose and its result kept, so the reopened key is released
    // whether or not it matches. The caller's open key is left alone.
    const bool same = reopened->generation() == open->generation()
        && reopened->exportForLink() == open->exportForLink();
    reopened->dispose();
    if (!same)
        throw core::session::PinProtocolFailure(failures->code, failures->differs);
}

// Replaces the record of this identity with the open key, then proves the result by reading it
// back. It refuses another account's identity and a missing or closed key before it touches the
// store.
QCoro::Task<void> wrap(DeviceLinkHistory self, std::shared_ptr<history::HistoryKey> open,
    std::shared_ptr<core::KeyValueStore> store, pin::PinEnvelopeIdentity identity,
    core::SecretBytes localKey, pin::PinHistoryWrapFailures failures)
{
    requireAlive(self);
    if (identity.accountId != self.accountId || !open || open->closed())
        throw history::HistoryFailure("Ключ истории не открыт.");
    // Shared by both key sets below, so the single clear at the end wipes the local key for the
    // two of them.
    const auto kept = std::make_shared<core::SecretBytes>(std::move(localKey));
    const auto crypto = co_await history::HistoryCrypto::create();
    requireAlive(self);
    // A record of an earlier, never activated prepare of this revision belongs to another
    // credential.
    const auto name = history::HistoryKeys::protocolWrappedKeyName(identity);
    co_await store->remove(name);
    // Reading the name back confirms the removal. If a record is still there, wrapping stops
    // before the import.
    if (co_await store->read(name))
        throw core::session::PinProtocolFailure(failures->code, failures->notRemoved);
    const auto keys = keysFor(self, store, identity, kept, std::nullopt, crypto);
    auto bytes = open->exportForLink();
    co_await keys->importKey(std::move(bytes), open->generation());
    // A second key set is built for the check, so the reopening does not use the instance that did
    // the import.
    const auto again = keysFor(self, store, identity, kept, std::nullopt, crypto);
    co_await requireSame(again, open, failures);
    kept->clear();
}

// The counterpart of wrap for a key that is already stored: it writes no record itself and opens
// the key with the grant it was given, to compare it with the open one.
QCoro::Task<void> check(DeviceLinkHistory self, std::shared_ptr<history::HistoryKey> open,
    std::shared_ptr<core::KeyValueStore> store, pin::PinEnvelopeIdentity identity,
    core::SecretBytes localKey, pin::PinProtocolAccess access, pin::PinHistoryWrapFailures failures)
{
    requireAlive(self);
    const auto kept = std::make_shared<core::SecretBytes>(std::move(localKey));
    const auto crypto = co_await history::HistoryCrypto::create();
    requireAlive(self);
    const auto keys = keysFor(self, store, identity, kept, std::move(access), crypto);
    co_await requireSame(keys, open, failures);
    kept->clear();
}

// Reports Opened by returning at all, since a failed unlock leaves as an exception. The key is
// disposed at once because the caller needs just the outcome.
QCoro::Task<pin::PinHistoryOpen> openStored(DeviceLinkHistory self,
    pin::PinEnvelopeIdentity identity, core::SecretBytes localKey, pin::PinProtocolAccess access)
{
    const auto key
        = co_await self.unlock(std::move(identity), std::move(localKey), std::move(access));
    key->dispose();
    co_return pin::PinHistoryOpen::Opened;
}

} // namespace

std::shared_ptr<pin::PinHistoryBinding> DeviceLinkHistory::binding(
    std::shared_ptr<history::HistoryKey> open) const
{
    auto binding = std::make_shared<pin::PinHistoryBinding>();
    binding->accountId = accountId;
    // Captures a copy of this object and shares ownership of the open key. The callbacks therefore
    // outlive the DeviceLinkHistory, but disposing of the key elsewhere makes wrap refuse.
    binding->wrapForRevision = [self = *this, open](std::shared_ptr<core::KeyValueStore> store,
                                   pin::PinEnvelopeIdentity identity, core::SecretBytes localKey,
                                   pin::PinHistoryWrapFailures failures) {
        return wrap(self, open, std::move(store), std::move(identity), std::move(localKey),
            std::move(failures));
    };
    binding->checkUnder = [self = *this, open](std::shared_ptr<core::KeyValueStore> store,
                              pin::PinEnvelopeIdentity identity, core::SecretBytes localKey,
                              pin::PinProtocolAccess access, pin::PinHistoryWrapFailures failures) {
        return check(self, open, std::move(store), std::move(identity), std::move(localKey),
            std::move(access), std::move(failures));
    };
    return binding;
}

pin::PinHistoryOpener DeviceLinkHistory::opener() const
{
    return [self = *this](pin::PinEnvelopeIdentity identity, core::SecretBytes localKey,
               pin::PinProtocolAccess access) {
        return openStored(self, std::move(identity), std::move(localKey), std::move(access));
    };
}

QCoro::Task<std::shared_ptr<history::HistoryKey>> DeviceLinkHistory::unlock(
    pin::PinEnvelopeIdentity identity, core::SecretBytes localKey,
    std::optional<pin::PinProtocolAccess> access) const
{
    // Copied before the first suspension, so the caller's object may go while the task is waiting.
    const DeviceLinkHistory self = *this;
    requireAlive(self);
    const auto kept = std::make_shared<core::SecretBytes>(std::move(localKey));
    const auto crypto = co_await history::HistoryCrypto::create();
    requireAlive(self);
    const auto keys = keysFor(self, self.store, identity, kept, std::move(access), crypto);
    auto key = co_await keys->unlock();
    // The local key is wiped once the history key is open; that key stays usable and passes to the
    // caller.
    kept->clear();
    co_return key;
}

} // namespace devices
