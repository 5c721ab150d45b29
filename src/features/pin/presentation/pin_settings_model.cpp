/*
 * Chooses which PIN dialog a settings entry opens and runs that dialog's operations against the
 * session held now. The model reduces the session to a PinSettingsView, picks a mode from it and
 * asks the factory for a backend. In the backend sessionFits has to come first: it notes the
 * session and account that current() compares with, and until then current() is false. Change and
 * removal wait on the service, then check current() again before they install a result.
 */
#include "features/pin/presentation/pin_settings_model.h"

#include "core/diagnostics/global_diagnostics.h"
#include "core/session/pin_protocol_failure.h"
#include "features/pin/application/pin_management_service.h"
#include "features/pin/application/pin_session.h"
#include "features/pin/data/pin_protocol_api.h"
#include "features/pin/presentation/pin_legacy_dialog_model.h"

#include <QQmlEngine>

namespace pin {

using core::session::PinProtocolFailure;

PinSettingsView pinSettingsView(
    const std::shared_ptr<PinSession> &session, const std::string &accountId)
{
    PinSettingsView view;
    if (!session || session->accountId() != accountId || !session->identity())
        return view;
    view.legacy = false;
    view.unprotected = session->unprotected();
    view.valid = session->valid();
    // One of the three is enough. An unprotected session can be valid, yet protectedSession stays
    // false for it whatever it holds.
    const bool keyMaterial = session->localKey() || session->pinProof() || session->lease();
    view.protectedSession = view.valid && !view.unprotected && keyMaterial;
    return view;
}

PinManagementBackend::PinManagementBackend(Parts parts)
    : m_parts(std::move(parts))
{ }

PinManagementBackend::~PinManagementBackend()
{
    close();
}

bool PinManagementBackend::current() const
{
    if (!*m_alive || !m_session || !m_session->valid())
        return false;
    // Compares pointers, not account ids: a new session of the same account also ends an operation
    // begun under the old one.
    const auto now = m_parts.session ? m_parts.session() : nullptr;
    return now == m_session && m_parts.activeAccount && m_parts.activeAccount() == m_active;
}

bool PinManagementBackend::sessionFits(bool setup)
{
    if (!*m_alive)
        return false;
    // Notes what current() compares with from here on. With setup true only an unprotected session
    // fits, with false only one that has a PIN.
    m_session = m_parts.session ? m_parts.session() : nullptr;
    m_active = m_parts.activeAccount ? m_parts.activeAccount() : std::string();
    return m_session && m_session->accountId() == m_parts.accountId && m_session->identity()
        && m_session->unprotected() == setup && m_active == m_parts.accountId && current();
}

QCoro::Task<std::shared_ptr<PinManagementService>> PinManagementBackend::service()
{
    if (m_service) {
        auto held = m_service;
        co_return held;
    }
    // The backend can be destroyed while the service is made. Its destructor sets the flag to
    // false through close(), and check reads the flag before it touches this, even if a copy
    // elsewhere keeps the flag alive.
    const std::weak_ptr<bool> alive = m_alive;
    const std::function<bool()> check = [this, alive] {
        const auto living = alive.lock();
        return living && *living && current();
    };
    auto made = co_await m_parts.makeService(m_session, check);
    if (!check()) {
        // close() cannot reach this service, since m_service is not set yet, so a late one is
        // cancelled here.
        if (made)
            made->cancel();
        throw PinProtocolFailure("cancelled", "Смена PIN отменена.");
    }
    m_service = made;
    co_return made;
}

QCoro::Task<void> PinManagementBackend::preparePanic(core::SecretBytes currentPin)
{
    if (!m_parts.preparePanic)
        co_return;
    const std::weak_ptr<bool> alive = m_alive;
    // Named before the wait: g++ 12 destroys the captures of a lambda written inside a co_await
    // once too often, which here frees the dialog's liveness flag while it is still in use.
    std::function<bool()> wanted = [this, alive] {
        const auto living = alive.lock();
        return living && *living && current();
    };
    auto preparing = m_parts.preparePanic(std::move(currentPin), std::move(wanted));
    co_await std::move(preparing);
    if (!current())
        throw PinProtocolFailure("cancelled", "Настройка отменена.");
}

QCoro::Task<void> PinManagementBackend::change(
    core::SecretBytes current, core::SecretBytes next, std::optional<core::SecretBytes> panic)
{
    // Keeps the flag readable after the backend is gone. It is tested before this->current(), so
    // the short circuit leaves a destroyed backend untouched.
    const auto alive = m_alive;
    const auto service = co_await this->service();
    auto unlock = co_await service->change(std::move(current), std::move(next), std::move(panic));
    if (!*alive || !this->current() || !unlock.current()) {
        // Copied before dispose(), so that the grant can still be closed on the server.
        auto grant = unlock.access.grant.copy();
        unlock.dispose();
        // Detached, so the cancellation does not wait for the server. The lambda captures nothing:
        // its arguments live in the coroutine frame and outlast this call.
        core::detach(
            [](std::shared_ptr<PinProtocolApi> api, core::SecretBytes copy) -> QCoro::Task<> {
                try {
                    co_await api->close(copy.copy());
                } catch (...) {
                    // the grant runs out on the server by itself
                }
                copy.clear();
            }(service->protocol(), std::move(grant)));
        throw PinProtocolFailure("cancelled", "Смена PIN отменена.");
    }
    try {
        // The unlock is disposed right after, so the installer has to take what it keeps before it
        // returns.
        m_parts.installUnlock(unlock, service->protocol());
    } catch (...) {
        unlock.dispose();
        throw;
    }
    unlock.dispose();
}

QCoro::Task<void> PinManagementBackend::remove(core::SecretBytes current)
{
    const auto alive = m_alive;
    const auto service = co_await this->service();
    auto access = co_await service->remove(std::move(current));
    // The same order of checks as in change(), but with no grant to close on the server.
    if (!*alive || !this->current() || !access.current()) {
        access.dispose();
        throw PinProtocolFailure("cancelled", "Снятие PIN отменено.");
    }
    try {
        m_parts.installUnprotected(access);
    } catch (...) {
        access.dispose();
        throw;
    }
    access.dispose();
}

bool PinManagementBackend::pending() const
{
    return m_service && m_service->pending();
}

void PinManagementBackend::report(std::exception_ptr failure)
{
    // Only a malformed answer tells the developers something; refusals are the user's business.
    try {
        std::rethrow_exception(failure);
    } catch (const PinProtocolFailure &protocol) {
        if (protocol.code() == "invalidResponse" && m_parts.report)
            m_parts.report(failure);
    } catch (...) { }
}

void PinManagementBackend::close()
{
    // A second call, such as the destructor's after an explicit close, does nothing. The flag
    // falls before cancel(), so whatever the cancellation wakes already finds the backend closed.
    if (!*m_alive)
        return;
    *m_alive = false;
    if (m_service)
        m_service->cancel();
}

PinSettingsModel::PinSettingsModel(std::string accountId,
    std::function<std::shared_ptr<PinSession>()> session, BackendFactory backends, QObject *parent)
    : QObject(parent)
    , m_accountId(std::move(accountId))
    , m_session(std::move(session))
    , m_backends(std::move(backends))
{ }

PinSettingsView PinSettingsModel::view() const
{
    return pinSettingsView(m_session ? m_session() : nullptr, m_accountId);
}

QObject *PinSettingsModel::make(PinDialogModel::Mode mode)
{
    // Made without a parent, because the QML engine does not collect an object that has one.
    auto *model = new PinDialogModel(mode, m_backends(mode));
    // The dialog owns its model and destroys it when it closes.
    QQmlEngine::setObjectOwnership(model, QQmlEngine::JavaScriptOwnership);
    return model;
}

QObject *PinSettingsModel::openEntry(const QString &entry)
{
    const auto shown = view();
    if (shown.legacy) {
        emit legacyRequested(entry);
        return nullptr;
    }
    const auto session = m_session();
    // Unlike protectedSession this does not ask for validity: an expired session that still holds
    // key material gets its dialog, and sessionFits tests validity through current().
    const bool material
        = session && (session->localKey() || session->pinProof() || session->lease());
    if (entry == QLatin1String("pinSetup") && shown.unprotected)
        return make(PinDialogModel::Setup);
    if (!shown.unprotected && material) {
        if (entry == QLatin1String("pinChange"))
            return make(PinDialogModel::Change);
        if (entry == QLatin1String("pinRemove"))
            return make(PinDialogModel::Remove);
    }
    // Also reached when entry and state disagree, such as pinChange on an unprotected session or
    // pinSetup on one with a PIN.
    emit notice(QStringLiteral("Состояние защиты изменилось. Повторите вход на этом устройстве."));
    return nullptr;
}

QObject *PinSettingsModel::openLegacy(const QString &entry)
{
    if (!m_legacyBackends)
        return nullptr;
    // Only pinSetup keeps this value. An unknown entry returns null before the earlier model is
    // scheduled for deletion.
    auto action = PinLegacyDialogModel::Action::Setup;
    if (entry == QLatin1String("pinChange"))
        action = PinLegacyDialogModel::Action::Change;
    else if (entry == QLatin1String("pinRemove"))
        action = PinLegacyDialogModel::Action::Remove;
    else if (entry != QLatin1String("pinSetup"))
        return nullptr;
    // The dialog of an earlier entry is closed by now.
    if (m_legacyModel)
        m_legacyModel->deleteLater();
    m_legacyModel = new PinLegacyDialogModel(action, m_legacyBackends(), this);
    return m_legacyModel;
}

QObject *PinSettingsModel::openPanic(bool disable)
{
    // Stricter than openEntry: an expired session gets null even if its key is still held.
    const auto shown = view();
    if (!shown.protectedSession)
        return nullptr;
    return make(disable ? PinDialogModel::PanicDisable : PinDialogModel::PanicConfigure);
}

} // namespace pin
