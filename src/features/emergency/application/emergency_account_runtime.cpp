/*
 * Repeats the contact preparation and the store synchronisation for one account. A timer tick or a
 * caller enters refresh(), which starts a detached drain() or joins the running one; the drain
 * makes one or two passes, sets the timer for the next and then wakes those waiting on its
 * Completion. Failures are logged and counted in m_failures, which sets the next wait. Nothing is
 * scheduled by the constructor, so the first refresh() has to come from outside.
 */
#include "features/emergency/application/emergency_account_runtime.h"

#include "core/diagnostics/global_diagnostics.h"
#include "core/failure/caught.h"
#include "core/session/completion.h"
#include "core/session/pin_operation_barrier.h"
#include "core/storage/key_value_store.h"
#include "features/emergency/application/emergency_account_synchronizer.h"
#include "features/emergency/application/emergency_engine_steps.h"
#include "features/emergency/data/emergency_private_store.h"
#include "features/emergency/data/emergency_trust_store.h"
#include "features/history/crypto/history_key.h"
#include "features/pin/application/pin_session.h"

#include <QLoggingCategory>
#include <algorithm>

Q_LOGGING_CATEGORY(lcEmergency, "app.emergency")

namespace emergency {

EmergencyAccountRuntime::EmergencyAccountRuntime(std::shared_ptr<core::KeyValueStore> keychain,
    core::session::PinOperationBarrier &barrier, std::shared_ptr<pin::PinSession> session,
    std::shared_ptr<history::HistoryKey> historyKey, std::shared_ptr<EmergencyKeysGateway> keys,
    std::shared_ptr<EmergencyAccountStoreGateway> accountStore, Current current, Prepare prepare)
    : m_keychain(std::move(keychain))
    , m_barrier(barrier)
    , m_session(std::move(session))
    , m_historyKey(std::move(historyKey))
    , m_current(std::move(current))
    , m_prepare(std::move(prepare))
    , m_accountId(m_session->accountId())
    , m_generation(barrier.generation(m_accountId))
{
    // The synchronizer asks the runtime whether it is still current; the runtime outlives it.
    m_synchronizer
        = std::make_shared<EmergencyAccountSynchronizer>(m_keychain, m_barrier, m_session,
            m_historyKey, std::move(keys), std::move(accountStore), [this] { return valid(); });
    m_release = m_barrier.own(m_accountId, [this]() -> QCoro::Task<void> {
        close();
        co_return;
    });
    // Single shot, because the wait is chosen anew at the end of a drain.
    m_timer.setSingleShot(true);
    QObject::connect(&m_timer, &QTimer::timeout, [this] { core::detach(refresh()); });
}

EmergencyAccountRuntime::~EmergencyAccountRuntime()
{
    close();
}

// One failure gives 5 seconds, three give 15, twelve give 60, and the clamp holds higher counts at
// 60.
std::chrono::seconds EmergencyAccountRuntime::waitAfter(int failures)
{
    if (failures <= 0)
        return kPeriod;
    return std::chrono::seconds(std::clamp(5 * failures, 5, 60));
}

std::optional<std::chrono::seconds> EmergencyAccountRuntime::scheduled() const
{
    if (!m_timer.isActive())
        return std::nullopt;
    // This is the full interval the timer was started with, not the time left: 100 seconds into a
    // regular wait it still gives 300.
    return std::chrono::duration_cast<std::chrono::seconds>(m_timer.intervalAsDuration());
}

bool EmergencyAccountRuntime::valid() const
{
    return !m_closed
        && steps::engineCurrent(m_current, *m_session, *m_historyKey, m_barrier, m_generation);
}

// A running drain is not awaited; it notices through valid() and ends by itself.
void EmergencyAccountRuntime::close()
{
    if (m_closed)
        return;
    m_closed = true;
    m_timer.stop();
    if (const auto synchronizer = std::exchange(m_synchronizer, nullptr))
        synchronizer->close();
    if (auto release = std::exchange(m_release, nullptr))
        release();
}

QCoro::Task<void> EmergencyAccountRuntime::refresh()
{
    const auto self = shared_from_this();
    if (!valid()) {
        close();
        co_return;
    }
    // Stopped so that no tick arrives during the drain, which starts the timer again when it ends.
    m_timer.stop();
    // The local copy keeps the Completion alive while waiting, since the drain resets m_running
    // before it fires.
    if (const auto running = m_running) {
        m_rerun = true;
        co_await *running;
        co_return;
    }
    const auto done = std::make_shared<core::session::Completion>();
    // Set before the drain starts: a QCoro task runs at once up to its first suspension, and the
    // drain clears m_running at its end.
    m_running = done;
    core::detach(drain(done));
    co_await *done;
}

QCoro::Task<void> EmergencyAccountRuntime::drain(std::shared_ptr<core::session::Completion> done)
{
    const auto self = shared_from_this();
    bool failed = false;
    // A refresh during the first pass sets m_rerun and brings a second; after that the loop ends
    // whatever m_rerun says.
    for (int pass = 0; pass < kMaxPasses; ++pass) {
        m_rerun = false;
        if (!valid())
            break;
        ++m_passes;
        const bool passFailed = co_await this->pass();
        // A failed first pass counts even if the second succeeds. With four earlier failures, the
        // clean second pass resets the count to 0, the drain raises it to 1, and the next wait is
        // 5 seconds.
        failed = failed || passFailed;
        if (!m_rerun)
            break;
    }
    // Cleared before the Completion fires, so that a waiter calling refresh() on waking starts a
    // new drain instead of joining this finished one.
    m_running.reset();
    if (valid()) {
        if (failed)
            m_failures = std::clamp(m_failures + 1, 1, kMaxFailures);
        m_timer.start(failed ? waitAfter(m_failures) : kPeriod);
    } else {
        close();
    }
    done->fire();
}

QCoro::Task<bool> EmergencyAccountRuntime::pass()
{
    bool failed = false;
    try {
        auto preparing = m_prepare();
        co_await std::move(preparing);
    } catch (...) {
        // One that failed because the session or the program is closing says nothing.
        if (valid())
            qCInfo(lcEmergency) << "the contact preparation failed; the next drain comes sooner";
        // A failed preparation does not skip the synchronisation; it only marks the pass as
        // failed.
        failed = true;
    }
    if (!valid())
        co_return failed;
    // Tells an early end caused by closing from a real success, so that such a pass neither counts
    // as failed nor resets m_failures.
    const auto stopped = std::make_shared<bool>(false);
    auto sync = std::make_shared<std::exception_ptr>();
    auto syncing = synchronize(stopped);
    co_await core::caught(std::move(syncing), sync);
    if (*sync) {
        qCInfo(lcEmergency) << "the account store synchronisation failed";
        co_return true;
    }
    if (!failed && !*stopped)
        m_failures = 0;
    co_return failed;
}

QCoro::Task<void> EmergencyAccountRuntime::synchronize(std::shared_ptr<bool> stopped)
{
    const auto deviceId = m_session->identity()->deviceId;
    auto readPrivate = m_keychain->read(EmergencyPrivateStore::storageKey(m_accountId, deviceId));
    const auto privateEntry = co_await std::move(readPrivate);
    if (!valid()) {
        *stopped = true;
        co_return;
    }
    auto readTrust = m_keychain->read(EmergencyTrustStore::storageKey(m_accountId, deviceId));
    const auto trustEntry = co_await std::move(readTrust);
    if (!valid()) {
        *stopped = true;
        co_return;
    }
    // Nothing to keep in step before this device has both stores.
    if (!privateEntry || !trustEntry)
        co_return;
    // Held locally because close() may empty m_synchronizer during the wait.
    const auto synchronizer = m_synchronizer;
    if (!synchronizer) {
        *stopped = true;
        co_return;
    }
    auto synchronizing = synchronizer->synchronize();
    co_await std::move(synchronizing);
    if (!valid())
        *stopped = true;
}

} // namespace emergency
