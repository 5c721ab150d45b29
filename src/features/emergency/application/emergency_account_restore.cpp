/*
 * Runs one restore of an account's emergency keys: fetch the shared copy and the published
 * identity, open the copy, derive this device's material from it, compare, then write to the local
 * private and trust stores. Control goes from restore() through the barrier into runBody(), which
 * calls check() again after its awaits because close() may have run meanwhile. The secrets in
 * progress live in members so that close(), called by the owner, the barrier or the destructor,
 * can dispose of them at once. A closed object stays closed, so another attempt needs a new one.
 */
#include "features/emergency/application/emergency_account_restore.h"

#include "core/session/pin_operation_barrier.h"
#include "core/storage/key_value_store.h"
#include "features/emergency/application/emergency_engine_steps.h"
#include "features/emergency/application/emergency_key_bootstrap.h"
#include "features/emergency/crypto/emergency_account_snapshot.h"
#include "features/emergency/data/emergency_account_store_gateway.h"
#include "features/emergency/data/emergency_keys_gateway.h"
#include "features/emergency/data/emergency_private_store.h"
#include "features/emergency/data/emergency_trust_store.h"
#include "features/emergency/domain/emergency_failure.h"
#include "features/emergency/domain/emergency_id.h"
#include "features/emergency/domain/emergency_own_keys.h"
#include "features/emergency/domain/emergency_own_material.h"
#include "features/emergency/domain/emergency_shared_keys.h"
#include "features/history/crypto/history_key.h"
#include "features/pin/application/pin_session.h"

// Every call is made before it is awaited: g++ 12 destroys the temporaries of an awaited
// expression twice when the call throws, and these calls throw on every refusal.

namespace emergency {
namespace {

[[noreturn]] void refuse()
{
    throw EmergencyAccountRestoreFailure();
}

// Turns the throwing validation into a yes or no, so that check() can close the engine before it
// refuses.
bool validIds(const pin::PinSession &session)
{
    try {
        validateEmergencyId(session.accountId());
        validateEmergencyId(session.identity()->deviceId);
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace

// Account id and barrier generation are captured here and stay fixed; current() later compares
// against this generation. The id is read through m_session, which is declared earlier and so
// already holds the moved pointer.
EmergencyAccountRestore::EmergencyAccountRestore(std::shared_ptr<core::KeyValueStore> keychain,
    core::session::PinOperationBarrier &barrier, std::shared_ptr<pin::PinSession> session,
    std::shared_ptr<history::HistoryKey> historyKey,
    std::shared_ptr<EmergencyAccountStoreGateway> accountStore,
    std::shared_ptr<EmergencyKeysGateway> keys, Current current, bool resolvePreparedFirstRoot)
    : m_keychain(std::move(keychain))
    , m_barrier(barrier)
    , m_session(std::move(session))
    , m_historyKey(std::move(historyKey))
    , m_accountStore(std::move(accountStore))
    , m_keys(std::move(keys))
    , m_current(std::move(current))
    , m_resolvePreparedFirstRoot(resolvePreparedFirstRoot)
    , m_accountId(m_session->accountId())
    , m_generation(barrier.generation(m_accountId))
{
    // The callback holds a raw this, which is why the destructor must go through close() and run
    // the release function returned here.
    m_release = m_barrier.own(m_accountId, [this]() -> QCoro::Task<void> {
        close();
        co_return;
    });
}

EmergencyAccountRestore::~EmergencyAccountRestore()
{
    close();
}

bool EmergencyAccountRestore::current() const
{
    return !m_closed
        && steps::engineCurrent(m_current, *m_session, *m_historyKey, m_barrier, m_generation);
}

// Unlike current(), which just reports, a failed check closes the engine and disposes of its
// secrets before throwing.
void EmergencyAccountRestore::check()
{
    if (current() && steps::generationInRange(m_historyKey->generation()) && validIds(*m_session)
        && steps::historyKeyLive(*m_historyKey))
        return;
    close();
    refuse();
}

// The members are emptied before their objects are disposed of, so a repeated or nested call finds
// nothing left to do.
void EmergencyAccountRestore::disposeOperation()
{
    if (const auto opened = std::exchange(m_opened, nullptr))
        opened->dispose();
    if (const auto derived = std::exchange(m_derived, nullptr))
        derived->dispose();
    if (const auto trust = std::exchange(m_trust, nullptr))
        trust->close();
}

void EmergencyAccountRestore::close()
{
    // Set first, so that current() already answers false while the disposal and the release run.
    m_closed = true;
    disposeOperation();
    if (auto release = std::exchange(m_release, nullptr))
        release();
}

QCoro::Task<void> EmergencyAccountRestore::restore()
{
    check();
    // A second call must not disturb the running one.
    if (m_running)
        refuse();
    m_running = true;
    // Body and cancel capture a raw this; this reference keeps the engine alive until the
    // coroutine ends.
    const auto self = shared_from_this();
    const core::session::PinOperationBarrier::Body body = [this] { return runBody(); };
    const core::session::PinOperationBarrier::Cancel cancel = [this] { close(); };
    std::exception_ptr failure;
    try {
        auto step = m_barrier.run(m_accountId, body, cancel);
        co_await std::move(step);
    } catch (...) {
        failure = std::current_exception();
    }
    // The failure is held back until here so that success and refusal share one cleanup, and
    // m_running is cleared on both paths.
    disposeOperation();
    m_running = false;
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<void> EmergencyAccountRestore::runBody()
{
    check();
    const auto copy = co_await m_accountStore->get();
    check();
    // A copy sealed under another history key generation is refused before it is opened: with the
    // key at 5, a copy marked 4 stops here.
    const auto generation = m_historyKey->generation();
    if (!copy || copy->keyGeneration != generation)
        refuse();
    const auto accountId = m_accountId;
    auto step2 = m_keys->identity(accountId);
    const auto published = co_await std::move(step2);
    check();
    if (!published)
        refuse();
    const auto snapshots = co_await EmergencyAccountSnapshot::create();
    check();
    // The test goes to objects kept in m_opened and m_trust, so it holds a weak pointer and cannot
    // form an ownership cycle. Once the engine is gone it answers false.
    const std::weak_ptr<EmergencyAccountRestore> weak = weak_from_this();
    const Current test = [weak] {
        const auto self = weak.lock();
        return self && self->current();
    };
    m_opened = snapshots->open(
        copy->ciphertext, test, *m_historyKey, published->rootPublicKey, m_session, copy->version);
    // The create() call must finish before instance() is used. The check after it also guards
    // m_opened, which a close() during the wait would have set to null.
    co_await EmergencyOwnKeys::create();
    check();
    m_derived = EmergencyOwnKeys::instance()->generateForShared(
        *m_opened->sharedKeys(), m_session->identity()->deviceId);
    if (!EmergencyKeyBootstrap::same(m_derived->declaration(), *published))
        refuse();
    const auto root = m_derived->declaration().rootPublicKey;
    const auto source = EmergencyAccountTrustSource::of(m_opened);
    auto step3
        = EmergencyTrustStore::verifyAccountTrustContents(m_keychain, m_barrier, m_session, source);
    co_await std::move(step3);
    check();
    const auto trustKey
        = EmergencyTrustStore::storageKey(m_accountId, m_session->identity()->deviceId);
    // An absent or empty record leaves m_trust null, which later selects initialize(). An existing
    // trust store must first accept the copy's trust, before the private store is touched.
    auto step4 = m_keychain->read(trustKey);
    const auto trustRecord = co_await std::move(step4);
    check();
    if (trustRecord && !trustRecord->empty()) {
        auto step5 = EmergencyTrustStore::open(m_keychain, m_barrier, m_session, test);
        m_trust = co_await std::move(step5);
        check();
        auto step6 = m_trust->validateAccountTrust(source, generation, root);
        co_await std::move(step6);
        check();
    }
    // Only now, with every check on the copy passed, is anything local written.
    if (m_resolvePreparedFirstRoot) {
        auto step7 = EmergencyPrivateStore::open(m_keychain, m_barrier, m_session, test);
        const auto store = co_await std::move(step7);
        // The private store is a local here, out of reach of disposeOperation(), so it is closed
        // by hand on both outcomes before the failure goes on.
        std::exception_ptr failure;
        try {
            check();
            auto step8 = store->resolvePreparedFirstRoot(*m_opened);
            co_await std::move(step8);
            check();
        } catch (...) {
            failure = std::current_exception();
        }
        store->close();
        if (failure)
            std::rethrow_exception(failure);
    } else {
        const auto identity = *m_session->identity();
        // A separate SecretBytes is built because the import takes ownership of the key it is
        // given.
        core::SecretBytes localKey(m_session->localKey()->view());
        const auto shared = m_opened->sharedKeys();
        auto step9 = EmergencyPrivateStore::importCandidateMaterial(
            m_keychain, m_barrier, identity, std::move(localKey), test, shared);
        co_await std::move(step9);
        check();
    }
    // The check() calls before this rule out a closed engine, so null means that no trust record
    // was found.
    if (!m_trust) {
        auto step10 = EmergencyTrustStore::initialize(m_keychain, m_barrier, m_session, test);
        m_trust = co_await std::move(step10);
        check();
    }
    auto step11 = m_trust->importAccountTrust(source, generation, root);
    co_await std::move(step11);
    check();
}

} // namespace emergency
