/*
 * Brings the local emergency stores and the shared account copy to the same trust by optimistic,
 * versioned writes. A synchronize() call passes through the account's barrier and a per-device
 * queue into runBody(), which opens both stores, checks the published identity and repeats
 * runRound() until a round leaves a result. A round reads and imports the server's copy, compares
 * the trust, and if it differs seals and puts the next version. Both reading and writing end in
 * importCopy(), which also takes over a recipient key rotated elsewhere. The m_pending copy
 * outlives a failed call so that a lost answer can be settled by the next one.
 */
#include "features/emergency/application/emergency_account_synchronizer.h"

#include "core/session/pin_operation_barrier.h"
#include "features/emergency/application/emergency_engine_steps.h"
#include "features/emergency/application/emergency_key_bootstrap.h"
#include "features/emergency/crypto/emergency_account_snapshot.h"
#include "features/emergency/data/emergency_account_store_gateway.h"
#include "features/emergency/data/emergency_keys_gateway.h"
#include "features/emergency/data/emergency_private_store.h"
#include "features/emergency/data/emergency_trust_store.h"
#include "features/emergency/domain/emergency_bytes.h"
#include "features/emergency/domain/emergency_failure.h"
#include "features/emergency/domain/emergency_own_keys.h"
#include "features/emergency/domain/emergency_own_material.h"
#include "features/emergency/domain/emergency_shared_keys.h"
#include "features/emergency/trust/emergency_recipient_rotation_proof.h"
#include "features/history/crypto/history_key.h"
#include "features/pin/application/pin_session.h"

#include <limits>

// Every call is made before it is awaited: g++ 12 destroys the temporaries of an awaited
// expression twice when the call throws, and these calls throw on every refusal.

namespace emergency {
namespace {

// Text of the version conflict thrown when the permitted rounds are used up without a result.
constexpr const char *kStoreChanged = "Общий аварийный store изменился. Повторите синхронизацию.";

// The synchronizations queued per device, shared by every synchronizer of the process.
steps::KeyedChain &chain()
{
    // A function-local static, so that separate synchronizers for the same storage key wait for
    // one another.
    static steps::KeyedChain tails;
    return tails;
}

[[noreturn]] void refuse()
{
    throw EmergencyAccountSyncFailure();
}

// Gives a callback that has done its work synchronously the task its signature demands.
QCoro::Task<void> noWork()
{
    co_return;
}

// Rethrows to learn the type, so the pointer must not be null; callers test it first. Failures of
// other types count as no conflict and are passed on by the callers.
bool conflict(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const EmergencyAccountStoreFailure &f) {
        return f.versionConflict();
    } catch (...) {
        return false;
    }
}

// Disposal is tested first, so that wiped keys are not compared. The secret parts are compared in
// constant time, while account id and version are compared plainly.
bool sameShared(const EmergencySharedKeys &a, const EmergencySharedKeys &b)
{
    return !a.disposed() && !b.disposed() && a.accountId() == b.accountId()
        && a.activeVersion() == b.activeVersion()
        && constantTimeEqual(a.settingsKey().view(), b.settingsKey().view())
        && constantTimeEqual(a.rootSeed().view(), b.rootSeed().view())
        && constantTimeEqual(a.recipientKeyPair().view(), b.recipientKeyPair().view());
}

} // namespace

// The account id and barrier generation captured here bind the object to one unlocked period; once
// engineCurrent() no longer accepts them, check() closes it for good.
EmergencyAccountSynchronizer::EmergencyAccountSynchronizer(
    std::shared_ptr<core::KeyValueStore> keychain, core::session::PinOperationBarrier &barrier,
    std::shared_ptr<pin::PinSession> session, std::shared_ptr<history::HistoryKey> historyKey,
    std::shared_ptr<EmergencyKeysGateway> keys,
    std::shared_ptr<EmergencyAccountStoreGateway> accountStore, Current current)
    : m_keychain(std::move(keychain))
    , m_barrier(barrier)
    , m_session(std::move(session))
    , m_historyKey(std::move(historyKey))
    , m_keys(std::move(keys))
    , m_accountStore(std::move(accountStore))
    , m_current(std::move(current))
    , m_accountId(m_session->accountId())
    , m_generation(barrier.generation(m_accountId))
{
    m_release = m_barrier.own(m_accountId, [this]() -> QCoro::Task<void> {
        close();
        co_return;
    });
}

EmergencyAccountSynchronizer::~EmergencyAccountSynchronizer()
{
    close();
}

bool EmergencyAccountSynchronizer::current() const
{
    return !m_closed
        && steps::engineCurrent(m_current, *m_session, *m_historyKey, m_barrier, m_generation);
}

// A failed check closes the whole synchronizer, so a later synchronize() on it is refused as well.
void EmergencyAccountSynchronizer::check()
{
    if (current() && steps::generationInRange(m_historyKey->generation())
        && steps::historyKeyLive(*m_historyKey))
        return;
    close();
    refuse();
}

// Runs after each queued operation as well as on close. It leaves m_pending alone, because the
// next call may have to send that copy again; close() is what drops it.
void EmergencyAccountSynchronizer::disposeOperation()
{
    if (const auto opened = std::exchange(m_opened, nullptr))
        opened->dispose();
    if (const auto shared = std::exchange(m_shared, nullptr))
        shared->dispose();
    if (const auto store = std::exchange(m_private, nullptr))
        store->close();
    if (const auto store = std::exchange(m_trust, nullptr))
        store->close();
    m_own.reset();
}

void EmergencyAccountSynchronizer::close()
{
    m_closed = true;
    m_pending.reset();
    disposeOperation();
    if (auto release = std::exchange(m_release, nullptr))
        release();
}

QCoro::Task<EmergencyAccountStoreCopy> EmergencyAccountSynchronizer::synchronize()
{
    check();
    const auto self = shared_from_this();
    // The barrier's body returns no value, so the result travels through this shared slot. If it
    // is still empty after the run, the call is refused instead of returning a made-up copy.
    const auto out = std::make_shared<std::optional<EmergencyAccountStoreCopy>>();
    const core::session::PinOperationBarrier::Body body = [this, out] { return runQueued(out); };
    const core::session::PinOperationBarrier::Cancel cancel = [this] { close(); };
    auto step = m_barrier.run(m_accountId, body, cancel);
    co_await std::move(step);
    if (!*out)
        refuse();
    co_return std::move(**out);
}

QCoro::Task<void> EmergencyAccountSynchronizer::runQueued(
    std::shared_ptr<std::optional<EmergencyAccountStoreCopy>> out)
{
    const auto self = shared_from_this();
    const auto key
        = EmergencyPrivateStore::storageKey(m_accountId, m_session->identity()->deviceId);
    // The place in the queue is taken before the first wait, so operations run in the order in
    // which they entered.
    const auto ticket = chain().enter(key);
    std::exception_ptr failure;
    try {
        if (ticket.previous)
            co_await *ticket.previous;
        auto step2 = runBody(out);
        co_await std::move(step2);
    } catch (...) {
        failure = std::current_exception();
    }
    // The stores are closed before the ticket is given back, so the next operation in the queue
    // does not meet them still open. Both steps run after a failure too, otherwise those queued
    // behind would be left waiting.
    disposeOperation();
    chain().leave(key, ticket);
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<void> EmergencyAccountSynchronizer::runBody(
    std::shared_ptr<std::optional<EmergencyAccountStoreCopy>> out)
{
    check();
    const std::weak_ptr<EmergencyAccountSynchronizer> weak = weak_from_this();
    // Handed to the stores held in m_private and m_trust; a weak pointer avoids a cycle back to
    // this object.
    const Current stores = [weak] {
        const auto self = weak.lock();
        return self && self->current();
    };
    auto step3 = EmergencyPrivateStore::open(m_keychain, m_barrier, m_session, stores);
    m_private = co_await std::move(step3);
    check();
    auto step4 = EmergencyTrustStore::open(m_keychain, m_barrier, m_session, stores);
    m_trust = co_await std::move(step4);
    check();
    const auto keys = co_await m_private->publicKeys();
    check();
    m_own = keys.first;
    const auto accountId = m_accountId;
    // With this device at recipient key version 2, a server at 3 passes, since the rotation is
    // dealt with when the copy is imported; a server at 1 is refused, and at 2 the declarations
    // must match entirely.
    auto step5 = m_keys->identity(accountId);
    const auto server = co_await std::move(step5);
    check();
    // The published declaration must still be this device's: same root, and the same one when
    // the recipient key versions agree.
    if (!server || server->rootPublicKey != m_own->rootPublicKey
        || server->rootVersion != m_own->rootVersion
        || server->recipientKeyVersion < m_own->recipientKeyVersion
        || (server->recipientKeyVersion == m_own->recipientKeyVersion
            && !EmergencyKeyBootstrap::same(*server, *m_own)))
        refuse();
    // The shared keys are taken while the store lends its material, and kept in m_shared so that
    // disposeOperation() can dispose of them.
    const std::function<QCoro::Task<void>(EmergencyPrivateStore::MaterialPtr)> take
        = [this](EmergencyPrivateStore::MaterialPtr material) {
              check();
              m_shared = EmergencySharedKeys::fromOwn(*material);
              return noWork();
          };
    auto step6 = m_private->withMaterial(take);
    co_await std::move(step6);
    check();
    m_snapshots = co_await EmergencyAccountSnapshot::create();
    check();
    // An empty slot after a round means that the store or the local trust moved on. The bound
    // stops devices that keep overtaking one another from looping without end.
    for (int round = 0; !*out; ++round) {
        if (round >= kMaxRounds)
            throw EmergencyAccountStoreFailure(
                kStoreChanged, EmergencyAccountStoreFailure::kVersionConflict);
        auto step7 = runRound(out);
        co_await std::move(step7);
    }
}

// One optimistic round: leaves the result in `out`, or nothing when another round must run.
QCoro::Task<void> EmergencyAccountSynchronizer::runRound(
    std::shared_ptr<std::optional<EmergencyAccountStoreCopy>> out)
{
    check();
    const auto copy = co_await m_accountStore->get();
    check();
    const auto generation = m_historyKey->generation();
    const auto root = m_own->rootPublicKey;
    if (!copy) {
        // A missing copy is not simply taken for a first write: the trust store must first accept
        // the absence for this generation and root.
        auto step8 = m_trust->verifyAccountStoreMissing(generation, root);
        co_await std::move(step8);
        check();
    } else {
        auto step9 = importCopy(*copy);
        co_await std::move(step9);
    }
    // Without a copy the version counts as 0, so the first write is version 1 and expects 0.
    const std::int64_t serverVersion = copy ? copy->version : 0;
    // With version 8 pending and the server still at 7, the identical copy is sent again rather
    // than sealed anew. If the server already shows 8, the pending copy is dropped and the trust
    // comparison below decides whether a write is still needed.
    if (m_pending && m_pending->version == serverVersion + 1) {
        // The answer to this copy was lost last time: the same copy goes again.
        const auto again = *m_pending;
        const auto failure = std::make_shared<std::exception_ptr>();
        co_await steps::caught(put(again), failure);
        if (*failure && !conflict(*failure))
            std::rethrow_exception(*failure);
        // Reached after success and after a conflict alike. The slot stays empty, so the next
        // round reads the store and judges by what it finds; another failure was rethrown above
        // with m_pending kept.
        m_pending.reset();
        co_return;
    }
    m_pending.reset();

    // Exported after the import above, so it already includes what the server's copy contributed.
    const auto local = co_await m_trust->exportAccountTrust();
    check();
    if (copy) {
        const auto held = m_opened->peerTrust();
        // Equal trust means there is nothing to write, and the server's copy is itself the result.
        if (constantTimeEqual(local.view(), held.view())) {
            *out = *copy;
            co_return;
        }
    }
    // The new copy takes serverVersion + 1, which a signed 64-bit integer cannot hold at its
    // maximum.
    if (serverVersion == std::numeric_limits<std::int64_t>::max())
        refuse();
    std::string sealed;
    {
        // The receiver state goes over unchanged; without a copy there is none.
        std::optional<core::SecretBytes> state;
        if (copy)
            state = m_opened->receiverState();
        // The view points into state, which therefore has to live until seal() returns; the block
        // then releases it.
        std::optional<std::span<const std::uint8_t>> stateView;
        if (state)
            stateView = state->view();
        const std::weak_ptr<EmergencyAccountSynchronizer> weak = weak_from_this();
        const Current test = [weak] {
            const auto self = weak.lock();
            return self && self->current();
        };
        // The version sealed here must equal next.version, because importCopy() opens the answer
        // with the version it carries.
        sealed = m_snapshots->seal(
            test, *m_historyKey, local.view(), stateView, m_session, *m_shared, serverVersion + 1);
    }
    const EmergencyAccountStoreCopy next {generation, serverVersion + 1, std::move(sealed)};
    // Recorded before sending, so that a put whose answer is lost leaves the exact copy behind for
    // the next attempt.
    m_pending = next;
    const auto failure = std::make_shared<std::exception_ptr>();
    co_await steps::caught(put(next), failure);
    if (*failure) {
        if (!conflict(*failure))
            std::rethrow_exception(*failure);
        // On a conflict another writer took this version, so the copy is worthless and a new round
        // starts from the server's state.
        m_pending.reset();
        co_return;
    }
    m_pending.reset();
    const auto after = co_await m_trust->exportAccountTrust();
    check();
    // The trust changed while the copy was on its way: another round writes the newer one.
    if (constantTimeEqual(after.view(), local.view()))
        *out = next;
}

QCoro::Task<void> EmergencyAccountSynchronizer::put(EmergencyAccountStoreCopy copy)
{
    check();
    // A put of version 8 names 7 as the version it replaces, which is how a concurrent write shows
    // up as a conflict.
    const auto expected = copy.version - 1;
    auto step10 = m_accountStore->put(copy, expected);
    const auto answer = co_await std::move(step10);
    check();
    // The answer must repeat the sent copy exactly; it is then opened and imported like one that
    // was fetched, before the write counts as done.
    if (answer.keyGeneration != copy.keyGeneration || answer.version != copy.version
        || answer.ciphertext != copy.ciphertext)
        refuse();
    auto step11 = importCopy(answer);
    co_await std::move(step11);
}

QCoro::Task<void> EmergencyAccountSynchronizer::importCopy(EmergencyAccountStoreCopy copy)
{
    check();
    const auto generation = m_historyKey->generation();
    if (copy.keyGeneration != generation)
        refuse();
    // The earlier snapshot is disposed of before its successor is opened, so two sets of opened
    // secrets are not held at once.
    if (const auto previous = std::exchange(m_opened, nullptr))
        previous->dispose();
    {
        const std::weak_ptr<EmergencyAccountSynchronizer> weak = weak_from_this();
        const Current test = [weak] {
            const auto self = weak.lock();
            return self && self->current();
        };
        m_opened = m_snapshots->open(
            copy.ciphertext, test, *m_historyKey, m_own->rootPublicKey, m_session, copy.version);
    }
    // Only a newer version in the copy is adopted. With this device at 2 and the copy at 3, the
    // rotation runs and the keys then have to agree; with this device at 3 and the copy at 2, the
    // comparison below refuses.
    if (m_shared->activeVersion() < m_opened->sharedKeys()->activeVersion())
        co_await adoptRotation();
    if (!sameShared(*m_opened->sharedKeys(), *m_shared))
        refuse();
    const auto source = EmergencyAccountTrustSource::of(m_opened);
    const auto root = m_own->rootPublicKey;
    auto step12 = m_trust->importAccountTrust(source, generation, root);
    co_await std::move(step12);
    check();
}

// Another device rotated the recipient key: the copy must prove the chain from this device's
// version, the server must hold the old declaration or the new one, and the store adopts it.
QCoro::Task<void> EmergencyAccountSynchronizer::adoptRotation()
{
    // A local reference, since close() may empty m_opened during the waits below.
    const auto opened = m_opened;
    const std::function<QCoro::Task<void>(EmergencyPrivateStore::MaterialPtr)> prove
        = [this, opened](EmergencyPrivateStore::MaterialPtr material) -> QCoro::Task<void> {
        // The inner coroutine takes what it needs as parameters, which are stored in its own
        // frame; captures would belong to the lambda object and end with it.
        return [](EmergencyAccountSynchronizer *self,
                   std::shared_ptr<VerifiedEmergencyAccountSnapshot> store,
                   EmergencyPrivateStore::MaterialPtr own) -> QCoro::Task<void> {
            self->check();
            auto step13 = EmergencyRecipientRotationProof::verify(*store, *own);
            co_await std::move(step13);
        }(this, opened, material);
    };
    auto step14 = m_private->withMaterial(prove);
    co_await std::move(step14);
    check();
    co_await EmergencyOwnKeys::create();
    check();
    const auto derived = EmergencyOwnKeys::instance()->generateForShared(
        *opened->sharedKeys(), m_session->identity()->deviceId);
    std::exception_ptr failure;
    try {
        // The identity is read afresh, because the server may have changed since runBody() looked.
        const auto accountId = m_accountId;
        auto step15 = m_keys->identity(accountId);
        const auto server = co_await std::move(step15);
        check();
        if (!server || server->rootPublicKey != m_own->rootPublicKey)
            refuse();
        const auto active = m_shared->activeVersion();
        // For a rotation from 2 to 3, a server already holding the derived declaration needs no
        // publishing. One still at 2 is given the new declaration, with 2 and its root version as
        // the expected state; another version is refused.
        if (!EmergencyKeyBootstrap::same(derived->declaration(), *server)) {
            if (server->recipientKeyVersion != active)
                refuse();
            const auto declaration = derived->declaration();
            const auto rootVersion = server->rootVersion;
            auto step16 = m_keys->publishIdentity(declaration, active, rootVersion);
            co_await std::move(step16);
            check();
        }
        // Comes after publishing, so a failed publish leaves the private store at the old version
        // and a later run can repeat the adoption.
        auto step17 = m_private->adoptVerifiedRecipientRotation(*opened);
        co_await std::move(step17);
        check();
        // Both m_shared and m_own must move to the new version here, as importCopy() compares
        // m_shared with the copy right after this returns.
        if (const auto old = std::exchange(m_shared, EmergencySharedKeys::fromOwn(*derived)))
            old->dispose();
        m_own = derived->declaration();
    } catch (...) {
        failure = std::current_exception();
    }
    // The derived material was needed only to publish and to refresh the members, so it is
    // disposed of on success and failure alike.
    derived->dispose();
    if (failure)
        std::rethrow_exception(failure);
}

} // namespace emergency
