/*
 * Drives the link screen as a small state machine over the port's callbacks. The constructor
 * starts the link; once its first status is stored, a timer polls for newer ones, and each
 * accepted status goes through keep(), which pins the new device's key and derives the safety
 * code. Approval works on that pinned key and leaves the timer running until a poll reports
 * completion. A task can outlive the screen if it closes during a wait, so after the wait it tests
 * a QPointer before touching a member.
 */
#include "existing_device_link_screen_model.h"

#include "core/presentation/qr_codes.h"
#include "features/devices/application/devices_logging.h"
#include "features/devices/domain/device_link_failure.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QPointer>

namespace devices {

namespace {

// "123456" becomes "123 456"; text of another length is shown as it came.
QString shownCode(const QString &digits)
{
    return digits.size() == 6 ? digits.left(3) + QLatin1Char(' ') + digits.mid(3) : digits;
}

bool joinedState(const api::LinkStatus &status)
{
    return status.state == "joined" || status.state == "approved";
}

} // namespace

ExistingDeviceLinkScreenModel::ExistingDeviceLinkScreenModel(ExistingLinkPort port, QObject *parent)
    : QObject(parent)
    , m_port(std::move(port))
{
    // Only set up here; startNow() starts the timer once there is a link to poll.
    m_timer.setInterval(kPollMs);
    connect(&m_timer, &QTimer::timeout, this, [this] { pollNow(); });
    startNow();
}

ExistingDeviceLinkScreenModel::~ExistingDeviceLinkScreenModel()
{
    m_closed = true;
    m_timer.stop();
    // Before approval the link is withdrawn; after it the new device may still complete it.
    if (!m_approved && m_status)
        m_port.cancel(m_status->id);
    if (m_port.release)
        m_port.release();
    // The link secret stays neither on the clipboard nor here.
    auto *clipboard = QGuiApplication::clipboard();
    // Cleared only if it still holds this code: whatever was copied since then stays.
    if (m_codeCopied && clipboard && !m_qrText.isEmpty() && clipboard->text() == m_qrText)
        clipboard->clear();
    m_qrText.fill(QChar(0));
}

void ExistingDeviceLinkScreenModel::copyCode()
{
    auto *clipboard = QGuiApplication::clipboard();
    if (view() != QLatin1String("code") || m_qrText.isEmpty() || !clipboard)
        return;
    clipboard->setText(m_qrText);
    m_codeCopied = true;
    emit changed();
}

QString ExistingDeviceLinkScreenModel::view() const
{
    if (m_status && !joinedState(*m_status))
        return QStringLiteral("code");
    // A joined status without a pinned key falls through to "waiting", as does a link not yet
    // started or just declined.
    if (m_status && m_newKey)
        return QStringLiteral("joined");
    return QStringLiteral("waiting");
}

QString ExistingDeviceLinkScreenModel::deviceName() const
{
    if (m_status && m_status->newDeviceName)
        return QString::fromStdString(*m_status->newDeviceName);
    return QStringLiteral("Новое устройство");
}

QString ExistingDeviceLinkScreenModel::platform() const
{
    return m_status && m_status->newPlatform ? QString::fromStdString(*m_status->newPlatform)
                                             : QString();
}

QCoro::Task<void> ExistingDeviceLinkScreenModel::startNow()
{
    QPointer guard(this);
    const auto start = m_port.start;
    std::optional<ExistingLinkStart> begun;
    std::exception_ptr failure;
    try {
        begun = co_await start();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!guard)
        co_return;
    m_loading = false;
    if (failure) {
        fail(failure);
        co_return;
    }
    m_ownKey = begun->ownKey;
    m_qrText = QString::fromStdString(begun->qrText);
    m_qrRows = presentation::qrModules(m_qrText);
    keep(std::move(begun->status));
    m_timer.start();
}

QCoro::Task<void> ExistingDeviceLinkScreenModel::pollNow()
{
    // With a tick each second, a request that takes 2.5 s would meet two more ticks; m_polling
    // drops them. m_loading keeps new polls out while the start or an approval runs.
    if (m_loading || m_polling || !m_status)
        co_return;
    QPointer guard(this);
    m_polling = true;
    // The port's poll may be a coroutine lambda, whose captures live in the closure; this copy
    // keeps them alive if m_port goes during the wait.
    const auto poll = m_port.poll;
    std::exception_ptr failure;
    std::optional<api::LinkStatus> status;
    try {
        status = co_await poll(m_status->id);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!guard)
        co_return;
    if (!failure) {
        try {
            // Checked before keep(): a status with other keys than the pinned ones must not
            // replace the stored one.
            m_port.requireKeys(*status, m_newKey, m_ownKey);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    m_polling = false;
    if (failure) {
        // Polling ends for good: the user goes back and starts again.
        m_timer.stop();
        fail(failure);
        co_return;
    }
    // Read now, because the move below leaves the status unspecified.
    const bool completed = status->state == "completed";
    keep(std::move(*status));
    if (completed) {
        m_approved = true;
        m_timer.stop();
        m_port.devicesChanged();
        emit changed();
        // finished comes last: a receiver may close the screen, and no member is used after it.
        emit finished(true);
    }
}

QCoro::Task<void> ExistingDeviceLinkScreenModel::approveNow()
{
    // Without a pinned key there is no safety code the user could have compared.
    if (m_loading || m_approved || !m_status || !m_newKey)
        co_return;
    QPointer guard(this);
    m_loading = true;
    m_errorText.clear();
    emit changed();
    const auto approve = m_port.approve;
    std::exception_ptr failure;
    std::optional<api::LinkStatus> status;
    try {
        status = co_await approve(*m_status, *m_newKey);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!guard)
        co_return;
    m_loading = false;
    if (failure) {
        // "Подтвердить" may be pressed again.
        fail(failure);
        co_return;
    }
    m_approved = true;
    keep(std::move(*status));
}

QCoro::Task<void> ExistingDeviceLinkScreenModel::declineNow()
{
    if (m_closed)
        co_return;
    QPointer guard(this);
    if (m_status && !m_approved) {
        const auto cancel = m_port.cancel;
        // Copied, since the reset below destroys the status that owns the id.
        const std::string linkId = m_status->id;
        // Withdrawn here: closing must not send it again.
        m_status.reset();
        m_timer.stop();
        try {
            co_await cancel(linkId);
        } catch (const std::exception &e) {
            qCWarning(lcDevices) << "declining the link failed:" << e.what();
        }
    }
    if (guard)
        emit finished(false);
}

void ExistingDeviceLinkScreenModel::keep(api::LinkStatus status)
{
    // The first key seen is the one kept; later statuses do not replace it, so the safety code on
    // screen and the key approved belong together.
    if (!m_newKey && status.newPublicKey)
        m_newKey = status.newPublicKey;
    m_status = std::move(status);
    if (m_newKey && m_safetyCode.isEmpty()) {
        try {
            m_safetyCode = shownCode(m_port.safetyCode(m_status->id, *m_newKey, m_ownKey));
        } catch (...) {
            m_timer.stop();
            fail(std::current_exception());
            return;
        }
    }
    emit changed();
}

void ExistingDeviceLinkScreenModel::fail(std::exception_ptr failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const DeviceLinkFailure &e) {
        m_errorText = QString::fromStdString(e.message());
    } catch (const std::exception &e) {
        qCWarning(lcDevices) << "device link failed:" << e.what();
        m_errorText = QStringLiteral("Не удалось подключить устройство.");
    } catch (...) {
        m_errorText = QStringLiteral("Не удалось подключить устройство.");
    }
    emit changed();
}

} // namespace devices
