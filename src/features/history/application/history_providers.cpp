/*
 * Wires history into the state container: the active account and the PIN session feed the gateway
 * and the key set, and the key set is unlocked into the one history key. The two key providers
 * return a holder at once and start a detached coroutine that settles it later. A holder can
 * therefore be retired while its coroutine waits, and the coroutine must check for that before
 * handing over a secret. Disposal retires the holder and clears what has arrived by then. The
 * clean-up steps tie the account's removal to a protocol reset request and a rebuild of the key
 * holder.
 */
#include "features/history/application/history_providers.h"

#include "api/operations/devices_api.h"
#include "api/serializer_registry.h"
#include "core/diagnostics/client_diagnostics.h"
#include "core/diagnostics/global_diagnostics.h"
#include "core/network/http_client_provider.h"
#include "core/session/account_cleanup_steps.h"
#include "core/session/pin_operation_barrier.h"
#include "core/state/container.h"
#include "core/storage/key_value_store_provider.h"
#include "features/accounts/application/account_providers.h"
#include "features/history/application/history_logging.h"
#include "features/history/application/pin_access.h"
#include "features/history/crypto/history_crypto.h"
#include "features/history/crypto/history_key.h"
#include "features/history/data/history_api.h"
#include "features/history/data/history_http_failure.h"
#include "features/history/data/history_keys.h"
#include "features/history/domain/history_failure.h"

#include <QTimer>

namespace history {

using core::state::Provider;
using core::state::Ref;

namespace {

const char kNoAccount[] = "Сначала завершите регистрацию.";
const char kAccountChanged[] = "Аккаунт изменился.";

// Watching makes the calling provider rebuild when the account changes. It throws instead of
// returning null, so callers may dereference the result.
std::shared_ptr<const accounts::StoredAccount> activeAccount(Ref &ref)
{
    const auto account = ref.watch(accounts::activeAccountProvider);
    if (!account || !account->isActive())
        throw HistoryFailure(kNoAccount);
    return account;
}

// A copy handed out by the PIN session, wiped when the asking holder goes.
std::shared_ptr<core::SecretBytes> kept(Ref &ref, std::optional<core::SecretBytes> secret)
{
    // No secret gives a null pointer, not an empty buffer; the checks on `localKey` below depend
    // on that.
    if (!secret)
        return nullptr;
    auto held = std::make_shared<core::SecretBytes>(std::move(*secret));
    // The callback shares ownership, so the bytes are cleared for every user of the pointer, even
    // one that outlives the holder.
    ref.onDispose([held] { held->clear(); });
    return held;
}

// Runs detached, so no caller would see an exception; each outcome is put into the holder instead.
QCoro::Task<void> buildKeys(std::shared_ptr<HistoryKeysHolder> holder, std::string accountId,
    std::shared_ptr<core::KeyValueStore> keychain, std::shared_ptr<HistoryGateway> gateway,
    HistoryKeys::Options options, std::shared_ptr<std::shared_ptr<core::SecretBytes>> legacyKey)
{
    try {
        // The stored unprotected key is looked up only when the PIN session supplied none.
        if (!options.localKey && options.pinRecords) {
            auto key = co_await options.pinRecords->unprotectedKey(accountId);
            if (key) {
                *legacyKey = std::make_shared<core::SecretBytes>(std::move(*key));
                // If the holder was retired during the wait, its dispose callback has already run
                // and found no key, so the key has to be cleared here.
                if (!holder->current()) {
                    (*legacyKey)->clear();
                    throw HistoryFailure(kAccountChanged);
                }
                options.localKey = *legacyKey;
            }
        }
        auto crypto = co_await HistoryCrypto::create();
        holder->settle(std::make_shared<HistoryKeys>(
            accountId, keychain, gateway, crypto, std::move(options)));
    } catch (...) {
        holder->settle(HistoryKeysHolder::State::failed(std::current_exception()));
    }
}

// The last state in which the key stayed shut: the holders are rebuilt many times around one
// lock, and each state is worth one line.
struct UnlockLog
{
    std::optional<std::pair<bool, bool>> shut; // destroyed, temporary
};

const Provider<UnlockLog> unlockLogProvider {
    "historyUnlockLog", [](Ref &) { return std::make_shared<UnlockLog>(); }, /*keepAlive=*/true};

// Failures are collected instead of settled on the spot, so the check for a retired holder comes
// once, after the last wait, and covers success and failure alike.
QCoro::Task<void> unlockKey(std::shared_ptr<HistoryKeyHolder> holder,
    std::shared_ptr<HistoryKeysHolder> keysHolder, core::state::Container *container,
    HistoryFailureReporter report, std::shared_ptr<UnlockLog> log,
    std::function<bool()> accountLeaving)
{
    std::exception_ptr failure;
    std::shared_ptr<HistoryKey> key;
    try {
        const auto keys = co_await keysHolder->value();
        // A log-out removes the keys before the account: asking the server for them now would
        // only be refused for a device it has already let go.
        if (accountLeaving && accountLeaving())
            throw HistoryFailure(kAccountChanged, {.temporary = true});
        key = co_await keys->unlock();
        // Forgetting the last state means a later lock is logged again, even if it looks the same
        // as the one before.
        log->shut.reset();
    } catch (const core::state::ContainerClosed &) {
        failure = std::current_exception(); // the program is closing: nothing to report
    } catch (const HistoryFailure &e) {
        failure = std::current_exception();
        const std::pair state {e.destroyed(), e.temporary()};
        // An empty optional differs from any pair, so the first failure is logged; after that only
        // a changed pair is. These failures stay in the log, while unexpected ones also go to the
        // reporter.
        if (log->shut != state) {
            log->shut = state;
            qCInfo(lcHistory) << "history key not opened; destroyed:" << e.destroyed()
                              << "temporary:" << e.temporary();
        }
    } catch (const std::exception &e) {
        failure = std::current_exception();
        qCWarning(lcHistory) << "history key unlock failed:" << e.what();
        if (report)
            report(failure);
    } catch (...) {
        failure = std::current_exception();
        if (report)
            report(failure);
    }
    // The provider's dispose callback could not see a key that was still on its way, so it is
    // disposed here.
    if (!holder->current()) {
        if (key)
            key->dispose();
        holder->settle(HistoryKeyHolder::State::failed(
            std::make_exception_ptr(HistoryFailure(kAccountChanged))));
        co_return;
    }
    if (failure)
        holder->settle(HistoryKeyHolder::State::failed(failure));
    else
        holder->settle(HistoryKeyHolder::State(key));
    // Reached only for the current holder, so an outdated unlock does not wake the key's
    // dependents.
    container->notifyChanged(historyKeyProvider);
}

// Keeps the keychain alive while the request is filed.
QCoro::Task<void> requestResetOn(
    std::shared_ptr<core::KeyValueStore> keychain, PinEnvelopeIdentity identity)
{
    co_await HistoryKeys::requestProtocolReset(*keychain, std::move(identity));
}

} // namespace

// Answers true only for a list of exactly one device that is marked current; an empty list or two
// devices give false. Failing to find out throws, so it is not mistaken for a no. The captures
// live in the function object, not in the coroutine, so that object must outlive the task it
// returns.
std::function<QCoro::Task<std::optional<bool>>()> soleDeviceCheck(
    std::shared_ptr<core::HttpClient> client, std::string deviceSecret)
{
    return [client, deviceSecret]() -> QCoro::Task<std::optional<bool>> {
        const api::DevicesApi devices(client, api::standardSerializers());
        api::CallOptions options;
        options.headers.set("Authorization", QByteArray::fromStdString("Bearer " + deviceSecret));
        std::optional<HistoryFailure> failure;
        std::optional<api::Response<api::DevicesResponse>> answer;
        try {
            auto listed = co_await devices.listDevices(options);
            answer = std::move(listed);
        } catch (const core::HttpFailure &e) {
            // Transport errors become HistoryFailure, the type unlockKey tells apart from
            // unexpected ones.
            failure = connectionFailure(e);
        }
        if (failure)
            throw *failure;
        // `answer` is filled whenever `failure` is not, since other exceptions leave the function,
        // so the dereference holds.
        if (!answer->record || !answer->record->ok)
            throw HistoryFailure("Не удалось проверить устройства аккаунта.");
        const auto &list = answer->record->devices;
        if (list.size() != 1)
            co_return false;
        co_return list.front().current;
    };
}

void installHistoryCleanupSteps(core::state::Container &container)
{
    const auto steps = container.read(core::session::accountCleanupStepsProvider);
    // The steps keep the container's address, so it must stay in place as long as they can be
    // called.
    steps->requestHistoryReset = [container = &container](PinEnvelopeIdentity identity) {
        // Looked up when the step runs, not at installation.
        const auto keychain = container->read(core::secureKeyValueStoreProvider);
        return requestResetOn(keychain, std::move(identity));
    };
    // Other areas add their own holders to this step; ours goes after theirs.
    steps->rebuildAccountHolders = [container = &container, before = steps->rebuildAccountHolders] {
        // The earlier step was copied into the capture before being replaced; it may be empty, and
        // calling an empty std::function throws.
        if (before)
            before();
        container->invalidate(historyKeyProvider);
    };
}

const Provider<HistoryFailureReporter> historyFailureReporterProvider {
    "historyFailureReporter", [](Ref &ref) {
        auto diagnostics = ref.watch(core::clientDiagnosticsProvider);
        return std::make_shared<HistoryFailureReporter>([diagnostics](std::exception_ptr error) {
            // The report is started without being awaited, which lets unlockKey call it from a
            // catch block, where co_await is not allowed.
            core::detach(diagnostics->report(error, core::DiagnosticStage::historyUnlock));
        });
    }};

const Provider<HistoryGateway> historyGatewayProvider {
    "historyGateway", [](Ref &ref) -> std::shared_ptr<HistoryGateway> {
        const auto account = activeAccount(ref);
        const auto session = ref.watch(historyPinSessionProvider);
        // The session may belong to another account than the active one; its lease must not count
        // for this gateway then.
        const bool ownSession = session->accountId() == account->id;
        const auto client = ref.watch(core::httpClientProvider);
        // A queued timer can fire after this provider is disposed; the shared flag tells it so
        // before it touches the container.
        auto alive = std::make_shared<bool>(true);
        ref.onDispose([alive] { *alive = false; });
        HistoryApi::PinCredentials pin;
        pin.pinProof = kept(ref, session->pinProofFor(account->id));
        pin.pinGrant = kept(ref, session->pinGrantFor(account->id));
        // Ownership is fixed when the gateway is built, but the lease is asked about on each call,
        // so its expiry is noticed without a rebuild.
        pin.pinGrantValid = [session, ownSession] { return ownSession && session->leaseValid(); };
        const auto sessionId = session->sessionId();
        pin.onPinChanged = [alive, container = &ref.container(), sessionId] {
            // Not now: the request that found the change is still being answered.
            QTimer::singleShot(0, [alive, container, sessionId] {
                if (!*alive)
                    return;
                // Exceptions must not escape from a timer callback into Qt's event loop.
                try {
                    const auto now = container->read(historyPinSessionProvider);
                    // The session is read afresh and compared by id, so a change noticed under an
                    // old session does not lock one opened since.
                    if (now->sessionId() == sessionId && sessionId != 0)
                        now->lock();
                } catch (...) { }
            });
        };
        return std::make_shared<HistoryApi>(
            client, std::string(account->deviceSecret.text()), std::move(pin));
    }};

// Setup errors are settled into the holder, so watchers find them there instead of meeting an
// exception from the provider.
const Provider<HistoryKeysHolder> historyKeysProvider {"historyKeys",
    [](Ref &ref) {
        auto holder = std::make_shared<HistoryKeysHolder>();
        // A pointer to a pointer, because an unprotected key may turn up only after this provider
        // has returned; the dispose callback looks through the outer pointer at whatever is there
        // by then.
        auto legacyKey = std::make_shared<std::shared_ptr<core::SecretBytes>>();
        ref.onDispose([holder, legacyKey] {
            holder->retire();
            if (*legacyKey)
                (*legacyKey)->clear();
        });
        try {
            const auto account = activeAccount(ref);
            const auto client = ref.watch(core::httpClientProvider);
            const auto session = ref.watch(historyPinSessionProvider);
            HistoryKeys::Options options;
            options.pinProof = kept(ref, session->pinProofFor(account->id));
            options.localKey = kept(ref, session->localPinKeyFor(account->id));
            if (session->accountId() == account->id)
                options.envelopeIdentity = session->envelopeIdentity();
            // Refuses early: an envelope identity is passed on only together with the local key.
            if (options.envelopeIdentity && !options.localKey)
                throw HistoryFailure("Локальная защита устройства не найдена.");
            const auto keychain = ref.watch(core::secureKeyValueStoreProvider);
            const auto records = ref.watch(pinLocalRecordsProvider);
            // The provider holds a function that may be empty; `pinRecords` then stays unset and
            // buildKeys skips its lookup.
            if (*records)
                options.pinRecords = (*records)(account->id, keychain);
            const std::string secret(account->deviceSecret.text());
            options.newHistoryCheck = soleDeviceCheck(client, secret);
            // Because the gateway is watched, replacing it rebuilds the keys as well.
            const auto gateway = ref.watch(historyGatewayProvider);
            core::detach(
                buildKeys(holder, account->id, keychain, gateway, std::move(options), legacyKey));
        } catch (...) {
            holder->settle(HistoryKeysHolder::State::failed(std::current_exception()));
        }
        return holder;
    },
    /*keepAlive=*/true};

const Provider<HistoryKeyHolder> historyKeyProvider {"historyKey",
    [](Ref &ref) {
        auto holder = std::make_shared<HistoryKeyHolder>();
        ref.onDispose([holder] {
            holder->retire();
            // Covers only a key that has already arrived; unlockKey disposes a later one when it
            // finds the holder retired. Both tests are needed, as the state may have no value or
            // hold a null pointer.
            if (const auto *key = holder->state().value(); key && *key)
                (*key)->dispose();
        });
        const auto keys = ref.watch(historyKeysProvider);
        HistoryFailureReporter report;
        try {
            // Reporting is optional: if the reporter cannot be built, `report` stays empty and the
            // unlock goes ahead without it.
            report = *ref.watch(historyFailureReporterProvider);
        } catch (...) { }
        // Read, not watched: the keys' holder already follows the account.
        std::function<bool()> leaving;
        if (const auto account = ref.container().read(accounts::activeAccountProvider)) {
            const auto barrier = ref.container().read(core::session::pinOperationBarrierProvider);
            // unlockKey asks this only once the key set has arrived, so a clean-up that began
            // during the wait is still seen. Without an account the function stays empty and the
            // question is skipped.
            leaving = [barrier, id = account->id] { return barrier->isCleaning(id); };
        }
        core::detach(unlockKey(holder, keys, &ref.container(), std::move(report),
            ref.container().read(unlockLogProvider), std::move(leaving)));
        return holder;
    },
    /*keepAlive=*/true};

} // namespace history
