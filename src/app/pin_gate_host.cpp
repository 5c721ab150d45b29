/*
 * Ties the PIN gate's model, locker and offline guard to the PIN session of one account. Changes
 * of the session, call activity, settings and locking state lead to sync(), which works everything
 * out again from the current state, not from the change that was reported. An account change
 * rebinds the services and reloads the gate, and a return to the foreground goes through
 * resumed(), which repeats the time-dependent checks. The lock after an account change and the
 * check of an invalid lease are queued, so they run after the notification that caused them.
 */
#include "pin_gate_host.h"

#include "core/desktop/desktop_session.h"
#include "core/state/container.h"
#include "features/accounts/application/account_providers.h"
#include "features/pin/application/pin_offline_guard.h"
#include "features/pin/application/pin_protocol_lease.h"
#include "features/pin/application/pin_providers.h"
#include "features/pin/data/pin_protocol_api.h"
#include "features/pin/presentation/pin_gate_locker.h"
#include "features/pin/presentation/pin_gate_services.h"
#include "features/settings/application/settings_providers.h"

#include <QGuiApplication>
#include <QPointer>

namespace app {

namespace {

// The client stays alive in the frame even when the guard that asked is gone.
QCoro::Task<void> askStatus(std::shared_ptr<const pin::PinProtocolApi> api)
{
    co_await api->status();
}

} // namespace

struct PinGateHost::Watches
{
    core::state::Subscription account;
    core::state::Subscription session;
    core::state::Subscription calls;
    std::shared_ptr<settings::SettingsController> settings;
};

PinGateHost::PinGateHost(core::state::Container &container, QObject *parent)
    : QObject(parent)
    , m_container(container)
{
    // Without an account both values stay empty, and ownSession() then rejects every session.
    if (const auto account = container.read(accounts::activeAccountProvider)) {
        m_accountId = account->id;
        m_deviceSecret = std::string(account->deviceSecret.text());
    }
    m_services = pin::PinGateServices::make(container, {m_accountId, m_deviceSecret});
    const auto now = *container.read(pin::pinIdleNowProvider);
    m_model = new pin::PinGateModel(m_services, now, this);
    // The callbacks below are kept by other objects, so they hold the model weakly and do nothing
    // once it is gone.
    QPointer<pin::PinGateModel> model = m_model;
    m_services->setCancelGate([model] {
        if (model)
            model->cancelAttempt();
    });
    pin::PinGateLocker::Hooks hooks;
    hooks.protectedSession = [this] { return protectedSession(); };
    hooks.cancelAttempt = [model] {
        if (model)
            model->cancelAttempt();
    };
    // Hands over only the container, so the lock task gets no reference to this host.
    hooks.lock = [container = &container]() { return pin::lockAccount(container); };
    m_locker = new pin::PinGateLocker(std::move(hooks), now, this);
    m_locker->watchHostLocks(core::DesktopSession::instance());
    // Input anywhere in the application counts as activity (only a GUI application has any).
    if (qGuiApp)
        qGuiApp->installEventFilter(m_locker);
    connect(m_locker, &pin::PinGateLocker::lockingChanged, this, [this] {
        m_model->setLocking(m_locker->locking());
        sync();
    });
    connect(m_locker, &pin::PinGateLocker::lockIncomplete, this, [this] {
        m_model->setErrorText(QStringLiteral("Не удалось полностью закрыть локальное хранилище."));
    });

    auto watches = std::make_unique<Watches>();
    watches->settings = container.read(settings::settingsControllerProvider);
    connect(watches->settings.get(), &settings::SettingsController::settingsChanged, this,
        &PinGateHost::sync);
    watches->session = container.listen<pin::PinSessionController>(
        pin::pinSessionProvider, [this](auto) { sync(); });
    watches->calls = container.listen<pin::PinCallActivity>(
        pin::pinCallActivityProvider, [this](auto) { sync(); });
    watches->account = container.listen<accounts::StoredAccount>(
        accounts::activeAccountProvider, [this](auto) { accountChanged(); });
    // Stored only when complete: until then m_watches is null and sync() returns early, so a
    // listener that fires during set-up cannot reach half-filled watches.
    m_watches = std::move(watches);

    if (qGuiApp)
        connect(qGuiApp, &QGuiApplication::applicationStateChanged, this,
            [this](Qt::ApplicationState state) {
                if (state == Qt::ApplicationActive)
                    resumed();
            });

    // A session of this account already open shows the application without asking the server.
    const auto session = container.read(pin::pinSessionProvider)->session();
    // Both branches call sync(), since earlier calls may have returned early; it sets the first
    // idle snapshot and, where needed, the offline guard. Only the branch without an open session
    // loads the gate.
    if (ownSession(session) && session->valid()) {
        m_model->setUnlocked(true);
        sync();
    } else {
        sync();
        m_model->load();
    }
}

// The locker and the model are children, deleted later in the QObject destructor, so both can
// still be used here. The filter is removed first so that no more application events reach the
// locker while the host is being taken down.
PinGateHost::~PinGateHost()
{
    if (qGuiApp)
        qGuiApp->removeEventFilter(m_locker);
    if (m_guard)
        m_guard->close();
    m_model->cancelAttempt();
}

void PinGateHost::accountChanged()
{
    const auto account = m_container.read(accounts::activeAccountProvider);
    if (!account) // the root view drops this gate with the account
        return;
    const std::string secret(account->deviceSecret.text());
    // The same id with a different secret still counts as a change, because the services are bound
    // to both.
    if (account->id == m_accountId && secret == m_deviceSecret)
        return;
    m_model->cancelAttempt();
    const auto controller = m_container.read(pin::pinSessionProvider);
    // The keys of the old secret's session go at once; the session state follows below.
    if (const auto session = controller->session())
        session->dispose();
    m_accountId = account->id;
    m_deviceSecret = secret;
    m_services->rebind({m_accountId, m_deviceSecret});
    // Queued so that the session is not locked in the middle of the account notification. With
    // this host as context, the call is dropped if the host is destroyed first. By the time it
    // runs, the services are already bound to the new account, so load() works with that one.
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_container.read(pin::pinSessionProvider)->lock();
            m_model->load();
        },
        Qt::QueuedConnection);
}

// The test for an empty id keeps a host without an account from matching a session whose account
// id is empty too.
bool PinGateHost::ownSession(const std::shared_ptr<pin::PinSession> &session) const
{
    return session && !m_accountId.empty() && session->accountId() == m_accountId;
}

// One of the three is enough: a session with only a lease counts as protected, while one with no
// local key, proof or lease does not, even if it is not marked unprotected.
bool PinGateHost::protectedSession() const
{
    const auto session = m_container.read(pin::pinSessionProvider)->session();
    return ownSession(session) && !session->unprotected()
        && (session->localKey() || session->pinProof() || session->lease());
}

void PinGateHost::sync()
{
    if (!m_watches) // a change reported while the watches are still being set up
        return;
    const auto session = m_container.read(pin::pinSessionProvider)->session();
    pin::PinIdleSnapshot snapshot;
    snapshot.callActive = m_container.read(pin::pinCallActivityProvider)->active();
    snapshot.locking = m_locker->locking();
    snapshot.autoLockMinutes = m_watches->settings->settings().autoLockMinutes;
    snapshot.protectedSession = protectedSession();
    m_locker->setSnapshot(snapshot);
    syncOfflineGuard(session);
    // An invalid session is checked at once: a lease whose grant ran out locks it.
    if (session && !session->valid() && session->lease()) {
        // Checking the lease can lock the session, which leads back into sync(), so it is queued
        // instead of nested here. The weak pointer lets the lease go in the meantime; the call
        // then does nothing.
        const std::weak_ptr<pin::PinProtocolLease> lease = session->lease();
        QMetaObject::invokeMethod(
            this,
            [lease] {
                if (const auto held = lease.lock())
                    held->checkNow();
            },
            Qt::QueuedConnection);
    }
    // A session of another account, or an own one that is no longer valid, leaves the gate closed.
    m_model->setUnlocked(ownSession(session) && session->valid());
}

// A guard is wanted only for an own, valid session without a lease. The same session keeps its
// guard across repeated calls, a new session gets a new one, and a session that gains a lease or
// turns invalid loses it.
void PinGateHost::syncOfflineGuard(const std::shared_ptr<pin::PinSession> &session)
{
    const bool needsGuard = ownSession(session) && !session->lease() && session->valid();
    if (needsGuard && m_guard && m_guarded.lock() == session)
        return;
    if (m_guard) {
        m_guard->close();
        // Deleted later because this can run inside the guard's own callback: that callback locks
        // the session, the session listener calls sync(), and sync() comes here.
        m_guard->deleteLater();
        m_guard = nullptr;
        m_guarded.reset();
    }
    if (!needsGuard)
        return;
    m_guarded = session;
    const auto api = m_services->protocolApi();
    const std::weak_ptr<pin::PinSession> guarded = session;
    m_guard = new pin::PinOfflineGuard([api] { return askStatus(api); },
        [this, guarded] {
            // The plain session lock: the gate then shows its screen and reloads.
            const auto controller = m_container.read(pin::pinSessionProvider);
            // The session may have been replaced since the guard was made, and the new one must
            // not be locked for it. The first test is needed too: with no session open and the
            // guarded one gone, two null pointers would compare equal.
            if (controller->session() && controller->session() == guarded.lock())
                controller->lock();
        },
        *m_container.read(pin::pinIdleNowProvider), {}, this);
}

// Works on the session found at entry, although the checks below may lock it on the way.
// recheckUnprotected() therefore compares it with the current session again before it acts.
void PinGateHost::resumed()
{
    const auto session = m_container.read(pin::pinSessionProvider)->session();
    if (session && session->lease())
        session->lease()->checkNow();
    if (m_guard)
        m_guard->checkNow();
    if (!ownSession(session) && !m_model->loadStarted())
        m_model->load();
    m_locker->checkIdleDeadline();
    // Such a session has nothing that a lease or proof check could test, so it is treated like an
    // unprotected one and the server is asked.
    const bool holdsNothing
        = session && !session->localKey() && !session->pinProof() && !session->lease();
    if (ownSession(session) && (session->unprotected() || holdsNothing))
        recheckUnprotected(this, m_services->protocolApi(), session);
}

QCoro::Task<void> PinGateHost::recheckUnprotected(QPointer<PinGateHost> host,
    std::shared_ptr<const pin::PinProtocolApi> api, std::weak_ptr<pin::PinSession> checked)
{
    // A PIN set (or the device moved on) elsewhere while this one slept: it must not stay open
    // without one.
    pin::PinProtocolStatus status;
    try {
        status = co_await api->status();
    } catch (...) {
        co_return; // the offline guard answers for a server that cannot be reached
    }
    // The answer counts only if the host and the session survived the wait and that session is
    // still the open one; otherwise it speaks of a session already closed or replaced.
    const auto session = checked.lock();
    if (!host || !session)
        co_return;
    if (host->m_container.read(pin::pinSessionProvider)->session() != session)
        co_return;
    const auto &identity = session->identity();
    // A configured PIN is enough by itself. Otherwise an identity is needed to compare: revision 4
    // here against 5 on the server locks, equal revisions lock only if a migration is required,
    // and without an identity nothing happens.
    const bool moved = status.configured
        || (identity && (status.migrationRequired || identity->revision != status.revision));
    // Through the gate's lock step: its guard, its busy screen and its failure text.
    if (moved)
        co_await host->m_locker->lock();
}

} // namespace app
