/*
 * Turns the state of historyKeyProvider into the view the gate shows. The listener set up in the
 * constructor leads to update(), the one place that picks a view, while the timer, retry() and
 * devicesClosed() only invalidate the provider through reload() and let the listener do the rest.
 * The reset and the local log-out run as coroutines whose work comes from providers. Both can
 * outlive the model, so they check a QPointer after waiting and before touching members.
 */
#include "features/history/presentation/history_gate_model.h"

#include "core/diagnostics/global_diagnostics.h"
#include "features/accounts/application/account_controller.h"
#include "features/accounts/application/account_providers.h"
#include "features/accounts/application/logout_cleanup.h"
#include "features/history/application/history_providers.h"
#include "features/history/domain/history_failure.h"

namespace history {

namespace {

const char kOffline[] = "Нет связи с сервером. Переписка откроется, когда он станет доступен.";

QCoro::Task<void> resetKeepingPin(core::state::Container *container, std::string accountId)
{
    // The next unlock starts the new history: at once on the account's sole device, and under
    // the PIN protocol on the request the clean-up files.
    const auto reset = container->read(accounts::historyResetProvider);
    co_await (*reset)(accountId);
}

} // namespace

const core::state::Provider<HistoryGateReset> historyGateResetProvider {
    "historyGateReset", [](core::state::Ref &ref) {
        return std::make_shared<HistoryGateReset>(
            [container = &ref.container()](std::string accountId) {
                // The container and the id go in as parameters, which the coroutine frame copies;
                // captures would live only as long as the lambda object.
                return resetKeepingPin(container, std::move(accountId));
            });
    }};

const core::state::Provider<LocalLogout> localLogoutProvider {
    "localLogout", [](core::state::Ref &ref) {
        return std::make_shared<LocalLogout>([container = &ref.container()]() -> QCoro::Task<void> {
            const auto controller = container->read(accounts::accountControllerProvider);
            co_await controller->logout(/*localOnly=*/true);
        });
    }};

HistoryGateModel::HistoryGateModel(core::state::Container &container, QObject *parent)
    : QObject(parent)
    , m_container(container)
{
    m_retry.setSingleShot(true);
    m_retry.setInterval(kRetryMs);
    // A single-shot timer is already inactive when it fires, so retryPending reads false here and
    // the property has to be announced.
    connect(&m_retry, &QTimer::timeout, this, [this] {
        emit retryPendingChanged();
        reload();
    });
    m_subscription = m_container.listen(historyKeyProvider,
        std::function<void(std::shared_ptr<HistoryKeyHolder>)>(
            [this](std::shared_ptr<HistoryKeyHolder>) { update(); }));
    // Shows the state the provider has now instead of waiting for its next change.
    update();
}

HistoryGateModel::~HistoryGateModel()
{
    m_retry.stop();
}

void HistoryGateModel::cancelRetry()
{
    if (m_retry.isActive()) {
        m_retry.stop();
        emit retryPendingChanged();
    }
}

void HistoryGateModel::setView(View view, QString failureText)
{
    // The text counts too: a second failure with another message must reach the retry view
    // although the view stays the same.
    if (view == m_view && failureText == m_failureText)
        return;
    m_view = view;
    m_failureText = std::move(failureText);
    emit viewChanged();
}

void HistoryGateModel::update()
{
    std::shared_ptr<HistoryKeyHolder> holder;
    // A read that throws leaves the holder null, which is handled as still loading.
    try {
        holder = m_container.read(historyKeyProvider);
    } catch (...) { }
    if (!holder || holder->state().isLoading()) {
        // Our own reload keeps what is shown; anything else the key depends on changed.
        if (!(m_ownReload && m_hasResult))
            setView(View::Loading);
        return;
    }
    // Cleared with each result, so a later load that this model did not start shows the loading
    // view again.
    m_ownReload = false;
    m_hasResult = true;
    if (holder->state().hasValue()) {
        cancelRetry();
        setView(View::Child);
        return;
    }
    try {
        std::rethrow_exception(holder->state().error());
    } catch (const HistoryFailure &failure) {
        // Destroyed history leads to the reset view and stops the timer; other failures keep
        // retrying.
        if (failure.destroyed()) {
            cancelRetry();
            setView(View::Reset);
            return;
        }
        setView(View::Retry, QString::fromStdString(failure.message()));
    } catch (...) {
        setView(View::Retry, QString::fromUtf8(kOffline));
    }
    // A timer already running is left alone, so repeated failure notices do not push the next
    // attempt back. After it fires and the reload fails, it starts anew.
    if (!m_retry.isActive()) {
        m_retry.start();
        emit retryPendingChanged();
    }
}

void HistoryGateModel::reload()
{
    // Set before invalidating, because the listener may run during that call and update() reads
    // the flag.
    m_ownReload = true;
    m_container.invalidate(historyKeyProvider);
}

void HistoryGateModel::retry()
{
    // Stops the waiting attempt first, or it would reload a second time shortly after this one.
    cancelRetry();
    reload();
}

QCoro::Task<void> HistoryGateModel::resetNow()
{
    // The model may be destroyed during the wait, and the guard then turns null.
    QPointer guard(this);
    std::shared_ptr<accounts::StoredAccount> account;
    try {
        account = m_container.read(accounts::activeAccountProvider);
    } catch (...) { }
    // Without an active account there is nothing to reset, and a second request during a running
    // reset is ignored.
    if (!account || m_busy)
        co_return;
    m_busy = true;
    m_resetError.clear();
    emit resetChanged();
    bool failed = false;
    try {
        const auto reset = m_container.read(historyGateResetProvider);
        co_await (*reset)(account->id);
    } catch (...) {
        failed = true;
    }
    if (!guard)
        co_return; // the gate went away meanwhile
    if (failed)
        m_resetError = QStringLiteral("Не удалось удалить локальные данные. Повторите попытку.");
    m_busy = false;
    emit resetChanged();
}

void HistoryGateModel::logoutLocally()
{
    if (m_loggingOut)
        return;
    // Set before the coroutine starts, so a second click already finds the log-out running.
    m_loggingOut = true;
    emit loggingOutChanged();
    logoutNow();
}

QCoro::Task<void> HistoryGateModel::logoutNow()
{
    QPointer guard(this);
    try {
        // The local pointer keeps the function object alive until the task it started has
        // finished.
        const auto logout = m_container.read(localLogoutProvider);
        co_await (*logout)();
    } catch (...) {
        // The account controller shows its own failure.
    }
    if (!guard)
        co_return; // the gate went away with the account
    m_loggingOut = false;
    emit loggingOutChanged();
}

} // namespace history
