/*
 * Clears an account from this device after a log-out, a revocation or a history reset, and locks
 * the chats on demand. The three clean-up providers differ only in the mode given to runCleanup,
 * which takes the PIN identity, locks the session and runs cleanupBody inside the account's
 * barrier. There the chats stop first, a log-out then revokes the device on the server, and
 * deleteLocalData comes last. The work of each area is reached through the shared
 * AccountCleanupSteps, and a failure leaves as an exception that ends the run. lockChats stays
 * outside the barrier and has no deletion step.
 */
#include "features/accounts/application/logout_cleanup.h"

#include "api/operations/devices_api.h"
#include "api/serializer_registry.h"
#include "core/channels/host_channel.h"
#include "core/network/http_client_provider.h"
#include "core/session/account_cleanup_steps.h"
#include "core/session/pin_operation_barrier.h"
#include "core/state/container.h"
#include "core/storage/chat_storage_directory.h"
#include "core/storage/key_value_store_provider.h"
#include "features/accounts/application/account_logging.h"
#include "features/accounts/application/account_providers.h"
#include "features/accounts/application/device_revocation_observer.h"

#include <vector>

namespace accounts {

namespace {

using core::session::AccountCleanupSteps;
using core::session::PinEnvelopeIdentity;
using core::state::Container;

// An empty step is an area's wiring lost: the clean-up stops before it deletes anything, to be
// run again, instead of leaving that area's data behind without a word.
void requireSteps(const AccountCleanupSteps &steps)
{
    const std::pair<const char *, bool> filled[] = {
        {"pinIdentity", bool(steps.pinIdentity)},
        {"lockPinSession", bool(steps.lockPinSession)},
        {"stopChats", bool(steps.stopChats)},
        {"eraseSecurityNotices", bool(steps.eraseSecurityNotices)},
        {"clearCallKeys", bool(steps.clearCallKeys)},
        {"hangUpCall", bool(steps.hangUpCall)},
        {"clearPinScopes", bool(steps.clearPinScopes)},
        {"deletePhotoCache", bool(steps.deletePhotoCache)},
        {"deleteChatVault", bool(steps.deleteChatVault)},
        {"requestHistoryReset", bool(steps.requestHistoryReset)},
        {"dropNotificationPayload", bool(steps.dropNotificationPayload)},
        {"rebuildAccountHolders", bool(steps.rebuildAccountHolders)},
    };
    for (const auto &[name, present] : filled) {
        if (!present) {
            qCCritical(lcAccounts) << "clean-up step missing:" << name;
            throw CleanupFailure("Не удалось удалить данные аккаунта.");
        }
    }
}

// Only Logout talks to the server and only HistoryReset keeps the PIN entries; Revoked does
// neither.
enum class Mode { Logout, Revoked, HistoryReset };

// Names the secure store entries to delete. Without an identity the device-scoped names cannot be
// built and are left out. With the PIN dropped, the list has 11 keys with an identity and 8
// without; a history reset with an identity has 7.
std::vector<std::string> keyList(
    const std::string &id, const std::optional<PinEnvelopeIdentity> &identity, bool preservePin)
{
    std::vector<std::string> keys {
        "zemaro.history.wrapped.v1." + id,
        "zemaro.history.wrapped.v2." + id,
        "zemaro.history.wrapped.v3." + id,
        "zemaro.history.device.v1." + id,
        // A request for a new history that earlier builds filed; nothing reads it any more.
        "zemaro.history.reset.v1." + id,
    };
    // The v4 name carries device and revision: account "a", device "d" and revision 3 give
    // "zemaro.history.wrapped.v4.a.d.3".
    if (identity) {
        keys.push_back("zemaro.history.wrapped.v4." + id + "." + identity->deviceId + "."
            + std::to_string(identity->revision));
        if (!preservePin) {
            keys.push_back("zemaro.pin.opaque.v1." + id + "." + identity->deviceId);
            keys.push_back("zemaro.pin.opaque.v1." + id + "." + identity->deviceId + ".staged");
        }
    }
    if (!preservePin) {
        keys.push_back("zemaro.pin.local.v1." + id);
        keys.push_back("zemaro.pin.attempts.v1." + id);
    }
    keys.push_back("zemaro.pin.offer-dismissed.v1." + id);
    return keys;
}

// Finds this device in the server's list by its `current` flag and revokes it by id, signing both
// calls with the stored device secret. It therefore has to run while the account record is still
// stored. A normal return means that the local deletion may go ahead.
QCoro::Task<void> revokeThisDevice(Container *container, std::string accountId)
{
    const auto account = co_await container->read(accountStoreProvider)->load();
    if (!account)
        co_return; // nothing stored: an earlier run already got past the account's deletion
    if (account->id != accountId) {
        // Never revoke (and then forget) the device of an account other than the one asked for.
        throw CleanupFailure("Сохранён другой аккаунт. Выход не выполнен.");
    }
    const api::DevicesApi devices(
        container->read(core::httpClientProvider), api::standardSerializers());
    api::CallOptions options;
    options.headers.set("Authorization", QByteArray::fromStdString(account->deviceSecret.bearer()));
    try {
        const auto listed = co_await devices.listDevices(options);
        if (!listed.record || !listed.record->ok)
            throw CleanupFailure("Не удалось получить список устройств.");
        const api::DeviceItem *current = nullptr;
        int currentCount = 0;
        for (const auto &device : listed.record->devices) {
            if (device.current) {
                current = &device;
                ++currentCount;
            }
        }
        // No flagged device, or more than one, leaves the target unclear, so nothing is revoked.
        // `current` points into `listed`, which must stay alive until the call below has finished.
        if (currentCount != 1)
            throw CleanupFailure("Не удалось определить текущее устройство.");
        const auto revoked = co_await devices.revokeDevice(current->id, options);
        if (!revoked.record || !revoked.record->ok)
            throw CleanupFailure("Не удалось отключить устройство.");
    } catch (const core::HttpFailure &failure) {
        // Either call can end up here. The CleanupFailures thrown above are of another type and
        // pass this handler by with their own messages.
        if (isDeviceRevokedAnswer(failure))
            co_return; // revoked already, by an earlier attempt or another device
        throw CleanupFailure("Не удалось отключить устройство на сервере.");
    }
}

// Runs the local steps one after another; an exception from one skips the rest. The account record
// itself is not removed here, so a repeated run can still read the device secret from it.
QCoro::Task<void> deleteLocalData(Container *container, std::string accountId,
    std::optional<PinEnvelopeIdentity> identity, bool preservePin)
{
    const auto steps = container->read(core::session::accountCleanupStepsProvider);
    requireSteps(*steps);
    // Locked again although runCleanup did it already: the wait for the barrier, the stopping of
    // the chats and the server calls lie in between.
    steps->lockPinSession();
    if (!preservePin) {
        // The notices are erased with the device secret, so it is read from the store first. If
        // the store holds no account, or a different one, the step is skipped rather than given a
        // wrong secret.
        const auto account = co_await container->read(accountStoreProvider)->load();
        if (account && account->id == accountId)
            co_await steps->eraseSecurityNotices(
                core::SecretBytes::fromText(account->deviceSecret.text()));
    }
    co_await steps->clearCallKeys(accountId);
    co_await steps->hangUpCall();
    co_await steps->clearPinScopes(accountId, identity, preservePin);
    // With the directory "/data" and the account "a1", the vault is "/data/a1.sqlite".
    const QString directory
        = co_await core::chatStorageDirectory(container->read(core::hostMessengerProvider));
    co_await steps->deletePhotoCache(accountId);
    co_await steps->deleteChatVault(
        directory + u'/' + QString::fromStdString(accountId) + QStringLiteral(".sqlite"),
        accountId);

    const auto keychain = container->read(core::secureKeyValueStoreProvider);
    for (const auto &key : keyList(accountId, identity, preservePin)) {
        co_await keychain->remove(key);
        // Each key is checked before the next one is touched. One that is still there ends the
        // run, so the holders below are not rebuilt over a half-cleared account.
        const auto left = co_await keychain->read(key);
        if (left)
            throw CleanupFailure("Не удалось удалить ключ истории.");
    }
    // Only a history reset gets here with preservePin set. The request comes after the old keys
    // are confirmed gone.
    if (preservePin && identity)
        co_await steps->requestHistoryReset(*identity);
    steps->dropNotificationPayload();
    steps->rebuildAccountHolders();
}

// Revocation precedes deletion so that a server failure during log-out stops the run while the
// local data is still in place. The other two modes go straight on to the deletion.
QCoro::Task<void> cleanupBody(Container *container, std::string accountId,
    std::optional<PinEnvelopeIdentity> identity, Mode mode)
{
    const auto steps = container->read(core::session::accountCleanupStepsProvider);
    requireSteps(*steps);
    co_await steps->stopChats();
    if (mode == Mode::Logout)
        co_await revokeThisDevice(container, accountId);
    co_await deleteLocalData(container, accountId, identity, mode == Mode::HistoryReset);
}

QCoro::Task<void> runCleanup(Container *container, std::string accountId, Mode mode)
{
    // The identity is taken before the lock wipes the session: it names the device-scoped
    // entries. The session goes before the barrier waits, so nothing new starts meanwhile.
    const auto steps = container->read(core::session::accountCleanupStepsProvider);
    // Checked before the first step is used, so a missing one is reported by name while the
    // session is still untouched.
    requireSteps(*steps);
    const auto identity = steps->pinIdentity(accountId);
    steps->lockPinSession();
    const auto barrier = container->read(core::session::pinOperationBarrierProvider);
    // A named body: g++ 12 destroys a lambda temporary inside a co_await expression twice.
    const core::session::PinOperationBarrier::Body body = [container, accountId, identity, mode] {
        return cleanupBody(container, accountId, identity, mode);
    };
    // `body` lives in this coroutine's frame until the barrier is done with it. cleanupBody takes
    // its arguments by value, so its own frame does not depend on the lambda's captures.
    co_await barrier->cleanup(accountId, body);
}

// The container is held by plain pointer, so it must outlive the returned function and any run
// started from it.
AccountCleanup cleanupOf(Container &container, Mode mode)
{
    return [container = &container, mode](
               std::string accountId) { return runCleanup(container, std::move(accountId), mode); };
}

// Unlike the clean-up, this skips an empty step instead of refusing to run, so that whatever can
// be locked is locked.
QCoro::Task<void> lockChats(Container *container)
{
    const auto steps = container->read(core::session::accountCleanupStepsProvider);
    if (steps->lockPinSession)
        steps->lockPinSession();
    // An exception from stopChats is kept until the end: the rebuild and the second lock must
    // still happen, and the caller must still learn of the failure.
    std::exception_ptr failure;
    try {
        if (steps->stopChats)
            co_await steps->stopChats();
    } catch (...) {
        failure = std::current_exception();
    }
    if (steps->rebuildAccountHolders)
        steps->rebuildAccountHolders();
    // stopChats may suspend, and the holders have been rebuilt since the first lock. Locking once
    // more closes a session opened in the meantime.
    if (steps->lockPinSession)
        steps->lockPinSession();
    if (failure)
        std::rethrow_exception(failure);
}

} // namespace

const core::state::Provider<AccountCleanup> logoutCleanupProvider {
    "logoutCleanup", [](core::state::Ref &ref) {
        return std::make_shared<AccountCleanup>(cleanupOf(ref.container(), Mode::Logout));
    }};

const core::state::Provider<AccountCleanup> revokedDeviceCleanupProvider {
    "revokedDeviceCleanup", [](core::state::Ref &ref) {
        return std::make_shared<AccountCleanup>(cleanupOf(ref.container(), Mode::Revoked));
    }};

const core::state::Provider<AccountCleanup> historyResetProvider {
    "historyReset", [](core::state::Ref &ref) {
        return std::make_shared<AccountCleanup>(cleanupOf(ref.container(), Mode::HistoryReset));
    }};

const core::state::Provider<std::function<QCoro::Task<void>()>> lockChatsProvider {
    "lockChats", [](core::state::Ref &ref) {
        return std::make_shared<std::function<QCoro::Task<void>()>>(
            [container = &ref.container()] { return lockChats(container); });
    }};

} // namespace accounts
