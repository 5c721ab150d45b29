#include "devices_screen_model.h"

#include "core/failure/failure.h"
#include "core/network/http_types.h"
#include "features/devices/application/devices_logging.h"

#include <QPointer>
#include <algorithm>

namespace devices {

namespace {
const char kRevokeFailed[] = "Не удалось отозвать устройство.";
const char kLogoutFailed[] = "Устройство отозвано, но выйти из аккаунта не удалось.";
} // namespace

DevicesScreenModel::DevicesScreenModel(DevicesScreenPort port, QObject *parent)
    : QObject(parent)
    , m_port(std::move(port))
    , m_devices(this)
{
    QPointer<DevicesScreenModel> self(this);
    m_unwatch = m_port.watch([self] {
        if (self)
            self->loadNow();
    });
    loadNow();
}

DevicesScreenModel::~DevicesScreenModel()
{
    if (m_unwatch)
        m_unwatch();
}

void DevicesScreenModel::retry()
{
    // The holder's reset comes back through the watch and loads again.
    m_port.reload();
}

QCoro::Task<void> DevicesScreenModel::loadNow()
{
    QPointer<DevicesScreenModel> guard(this);
    const quint64 generation = ++m_generation;
    setPhase(QStringLiteral("loading"));
    std::optional<std::vector<api::DeviceItem>> list;
    try {
        list = co_await m_port.load();
    } catch (const std::exception &e) {
        // Only the retry line shows; the cause goes to the log.
        qCWarning(lcDevices) << "device list failed:" << e.what();
    }
    if (!guard || generation != m_generation)
        co_return;
    if (list) {
        m_devices.setDevices(std::move(*list));
        setPhase(QStringLiteral("loaded"));
    } else {
        setPhase(QStringLiteral("failed"));
    }
}

QCoro::Task<void> DevicesScreenModel::revokeNow(std::string deviceId)
{
    if (m_busy || !m_port.accountActive())
        co_return;
    const auto &rows = m_devices.devices();
    const auto entry = std::find_if(
        rows.begin(), rows.end(), [&](const api::DeviceItem &d) { return d.id == deviceId; });
    if (entry == rows.end())
        co_return;
    const bool current = entry->current;
    // Once the server revoked the device the rest runs even if the screen goes meanwhile: this
    // frame keeps its own copies of the steps.
    const auto revoke = m_port.revoke;
    const auto reload = m_port.reload;
    const auto logout = m_port.logout;
    QPointer<DevicesScreenModel> guard(this);
    setBusy(true);
    bool revoked = false;
    std::exception_ptr unexpected;
    try {
        co_await revoke(deviceId);
        revoked = true;
    } catch (const core::FormatError &) {
    } catch (const core::HttpFailure &) {
    } catch (...) {
        unexpected = std::current_exception();
    }
    if (!revoked) {
        if (guard) {
            setBusy(false);
            if (!unexpected)
                emit notice(QString::fromUtf8(kRevokeFailed));
        }
        // Neither a refusal nor a lost request: passed on to whoever watches failures.
        if (unexpected)
            std::rethrow_exception(unexpected);
        co_return;
    }
    reload();
    bool loggedOut = true;
    if (current) {
        try {
            co_await logout();
        } catch (const std::exception &e) {
            // The device is gone on the server either way: its next request logs it out.
            qCWarning(lcDevices) << "log-out after revocation failed:" << e.what();
            loggedOut = false;
        }
    }
    if (!guard)
        co_return;
    setBusy(false);
    if (!loggedOut)
        emit notice(QString::fromUtf8(kLogoutFailed));
    else if (current)
        emit closeRequested();
}

void DevicesScreenModel::setPhase(const QString &phase)
{
    if (m_phase == phase)
        return;
    m_phase = phase;
    emit phaseChanged();
}

void DevicesScreenModel::setBusy(bool busy)
{
    if (m_busy == busy)
        return;
    m_busy = busy;
    emit busyChanged();
}

} // namespace devices
