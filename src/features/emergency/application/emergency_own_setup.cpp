/*
 * Brings the account's own emergency keys into a usable state on this device by running restore,
 * bootstrap and synchronisation in an order chosen from what is already stored. `prepare` runs
 * that sequence inside the PIN operation barrier, one run at a time. The steps receive a test that
 * turns false once this object closes or its session, history key or barrier generation is no
 * longer current. A failed `check` closes the object for good, so a new one is needed afterwards.
 */
#include "features/emergency/application/emergency_own_setup.h"

#include "core/session/pin_operation_barrier.h"
#include "core/storage/key_value_store.h"
#include "features/emergency/application/emergency_account_restore.h"
#include "features/emergency/application/emergency_account_synchronizer.h"
#include "features/emergency/application/emergency_engine_steps.h"
#include "features/emergency/data/emergency_keys_gateway.h"
#include "features/emergency/data/emergency_private_store.h"
#include "features/emergency/data/emergency_trust_store.h"
#include "features/emergency/domain/emergency_failure.h"
#include "features/history/crypto/history_key.h"
#include "features/pin/application/pin_session.h"

// Every call is made before it is awaited: g++ 12 destroys the temporaries of an awaited
// expression twice when the call throws, and these calls throw on every refusal.

namespace emergency {

EmergencyOwnSetup::EmergencyOwnSetup(std::shared_ptr<core::KeyValueStore> keychain,
    core::session::PinOperationBarrier &barrier, std::shared_ptr<pin::PinSession> session,
    std::shared_ptr<history::HistoryKey> historyKey, std::shared_ptr<EmergencyKeysGateway> keys,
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
    // The registered callback holds a plain `this`, so the registration must not outlive the
    // object; `close`, which the destructor also calls, gives it back.
    m_release = m_barrier.own(m_accountId, [this]() -> QCoro::Task<void> {
        close();
        co_return;
    });
}

EmergencyOwnSetup::~EmergencyOwnSetup()
{
    close();
}

bool EmergencyOwnSetup::current() const
{
    return !m_closed
        && steps::engineCurrent(m_current, *m_session, *m_historyKey, m_barrier, m_generation);
}

void EmergencyOwnSetup::check()
{
    // The history generation's range is tested only here, not in `current`, so the steps' own test
    // does not cover it.
    if (current() && steps::generationInRange(m_historyKey->generation()))
        return;
    close();
    throw EmergencyOwnSetupFailure();
}

void EmergencyOwnSetup::forgetSteps()
{
    // The member is emptied before the step is closed, so a nested call finds nothing left to
    // close.
    if (const auto bootstrap = std::exchange(m_bootstrap, nullptr))
        bootstrap->close();
    if (const auto restore = std::exchange(m_restore, nullptr))
        restore->close();
}

void EmergencyOwnSetup::close()
{
    // Set first, so the steps' test already answers false while they are being closed. Repeated
    // calls do no harm, since each member is taken out before use.
    m_closed = true;
    forgetSteps();
    if (const auto synchronizer = std::exchange(m_synchronizer, nullptr))
        synchronizer->close();
    if (auto release = std::exchange(m_release, nullptr))
        release();
}

QCoro::Task<EmergencyBootstrapResult> EmergencyOwnSetup::prepare(bool resolvePreparedFirstRoot)
{
    check();
    // A second call during a run is refused without closing the object, so the first run goes on.
    if (m_running)
        throw EmergencyOwnSetupFailure();
    m_running = true;
    // Keeps the object alive across the wait, because body and cancel capture only `this`. The
    // object therefore has to be owned by a shared pointer.
    const auto self = shared_from_this();
    const auto out = std::make_shared<EmergencyBootstrapResult>();
    const core::session::PinOperationBarrier::Body body
        = [this, resolvePreparedFirstRoot, out] { return runBody(resolvePreparedFirstRoot, out); };
    const core::session::PinOperationBarrier::Cancel cancel = [this] { close(); };
    std::exception_ptr failure;
    try {
        auto step = m_barrier.run(m_accountId, body, cancel);
        co_await std::move(step);
    } catch (...) {
        failure = std::current_exception();
    }
    // Runs after success and failure alike: restore and bootstrap serve one run, while the
    // synchronizer is kept for the next.
    forgetSteps();
    m_running = false;
    if (failure)
        std::rethrow_exception(failure);
    co_return *out;
}

QCoro::Task<void> EmergencyOwnSetup::synchronize()
{
    if (!m_synchronizer) {
        const std::weak_ptr<EmergencyOwnSetup> weak = weak_from_this();
        const Current test = [weak] {
            const auto self = weak.lock();
            return self && self->current();
        };
        m_synchronizer = std::make_shared<EmergencyAccountSynchronizer>(
            m_keychain, m_barrier, m_session, m_historyKey, m_keys, m_accountStore, test);
    }
    // A local owner, because `close` may empty the member during the wait.
    const auto synchronizer = m_synchronizer;
    co_await synchronizer->synchronize();
    check();
}

QCoro::Task<void> EmergencyOwnSetup::runBody(
    bool resolve, std::shared_ptr<EmergencyBootstrapResult> out)
{
    check();
    const std::weak_ptr<EmergencyOwnSetup> weak = weak_from_this();
    const Current test = [weak] {
        const auto self = weak.lock();
        return self && self->current();
    };
    const auto deviceId = m_session->identity()->deviceId;
    const auto privateKey = EmergencyPrivateStore::storageKey(m_accountId, deviceId);
    auto step2 = m_keychain->read(privateKey);
    const auto record = co_await std::move(step2);
    check();
    // With both the private and the trust record present, the account is synchronised before the
    // bootstrap and again after it. Without the trust record the first pass is skipped.
    if (record && !resolve) {
        const auto trustKey = EmergencyTrustStore::storageKey(m_accountId, deviceId);
        auto step3 = m_keychain->read(trustKey);
        const auto trust = co_await std::move(step3);
        check();
        if (trust)
            co_await synchronize();
    }
    // Restore is tried only if the server already has an identity for the account. With no record
    // and nothing published, the run goes straight to the bootstrap.
    if (!record || resolve) {
        const auto accountId = m_accountId;
        auto step4 = m_keys->identity(accountId);
        const auto published = co_await std::move(step4);
        check();
        if (published) {
            m_restore = std::make_shared<EmergencyAccountRestore>(m_keychain, m_barrier, m_session,
                m_historyKey, m_accountStore, m_keys, test, resolve);
            const auto restore = m_restore;
            co_await restore->restore();
            check();
        }
    }
    m_bootstrap
        = std::make_shared<EmergencyKeyBootstrap>(m_keychain, m_barrier, m_session, m_keys, test);
    const auto bootstrap = m_bootstrap;
    auto step5 = bootstrap->prepare(true);
    *out = co_await std::move(step5);
    check();
    // The result is already stored, but if this last pass fails `prepare` throws and the caller
    // does not get it.
    co_await synchronize();
}

} // namespace emergency
