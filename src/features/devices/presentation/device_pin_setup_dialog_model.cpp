/*
 * Drives the dialog that sets or enters a device's PIN, or goes on without one. Construction
 * starts loading the status through the port, and until it arrives the labels and fields show a
 * provisional state with saving disabled. Both save buttons end in saveNow, which awaits the port
 * and closes the dialog once access is kept. An interruption is final: it overrides the results of
 * calls still running and leaves only the way back. Every state change is announced by the one
 * `changed` signal, which refreshes all properties.
 */
#include "device_pin_setup_dialog_model.h"

#include "core/session/pin_protocol_failure.h"
#include "features/devices/application/devices_logging.h"

#include <QPointer>

namespace devices {

namespace {
const char kGeneric[] = "Не удалось завершить настройку. Повторите попытку.";

// Compares with '0' to '9' directly because QChar::isDigit would also accept digits of other
// scripts.
bool sixDigits(const QString &pin)
{
    if (pin.size() != 6)
        return false;
    for (const QChar c : pin) {
        if (c < u'0' || c > u'9')
            return false;
    }
    return true;
}
} // namespace

DevicePinSetupDialogModel::DevicePinSetupDialogModel(PinSetupPort port, QObject *parent)
    : QObject(parent)
    , m_port(std::move(port))
{
    loadNow();
}

DevicePinSetupDialogModel::~DevicePinSetupDialogModel()
{
    // Gone without an access: the enrollment is of no further use.
    if (!m_completed && m_port.cancel)
        m_port.cancel();
}

QString DevicePinSetupDialogModel::title() const
{
    return m_status && m_status->configured ? QStringLiteral("PIN этого устройства")
                                            : QStringLiteral("Защита нового устройства");
}

bool DevicePinSetupDialogModel::pinShown() const
{
    return !m_interrupted && (unknown() || m_status->configured || m_status->revision < 1);
}

// Repetition guards against a typing slip in a new PIN; a configured one is merely entered, so one
// field is enough.
bool DevicePinSetupDialogModel::repeatShown() const
{
    return pinShown() && (unknown() || !m_status->configured);
}

QString DevicePinSetupDialogModel::withoutPinLabel() const
{
    // Once a PIN attempt has started, the way without a PIN is withdrawn and the other button
    // offers to repeat with the same PIN.
    if ((!unknown() && m_status->configured) || m_port.pinStarted())
        return {};
    return unknown() || m_status->revision < 1 ? QStringLiteral("Без PIN")
                                               : QStringLiteral("Завершить подключение");
}

bool DevicePinSetupDialogModel::withoutPinEnabled() const
{
    return !m_busy && !m_interrupted && !unknown();
}

QString DevicePinSetupDialogModel::withPinLabel() const
{
    if (!(unknown() || m_status->configured || m_status->revision < 1))
        return {};
    if (m_port.pinStarted())
        return QStringLiteral("Повторить с тем же PIN");
    if (unknown() || !m_status->configured)
        return QStringLiteral("Установить PIN");
    return QStringLiteral("Открыть");
}

bool DevicePinSetupDialogModel::withPinEnabled() const
{
    return !m_busy && !m_interrupted && !unknown() && !m_port.pendingUnprotected();
}

QCoro::Task<void> DevicePinSetupDialogModel::loadNow()
{
    // The model may be destroyed while the call is awaited. The guard reveals that, and the local
    // copy of the port's function keeps the callable alive until the coroutine ends.
    QPointer guard(this);
    const auto status = m_port.status;
    std::optional<pin::PinProtocolStatus> loaded;
    std::exception_ptr failure;
    try {
        loaded = co_await status();
    } catch (...) {
        failure = std::current_exception();
    }
    // After interrupt() a late status must not replace its message.
    if (!guard || m_interrupted)
        co_return;
    m_busy = false;
    if (failure) {
        setError(failure);
    } else if (loaded->migrationRequired) {
        // The status is deliberately not stored: unknown() stays true, which keeps both save
        // buttons disabled.
        m_errorText = QStringLiteral("Исходное устройство нужно обновить.");
    } else {
        m_status = loaded;
    }
    emit changed();
}

void DevicePinSetupDialogModel::saveWithPin(const QString &pin, const QString &repeat)
{
    if (m_busy || m_interrupted || unknown())
        return;
    // `repeat` counts only while no PIN is configured, since its field is hidden otherwise.
    if (!sixDigits(pin) || (!m_status->configured && pin != repeat)) {
        m_errorText = QStringLiteral("Введите шесть цифр PIN и совпадающее подтверждение.");
        emit changed();
        return;
    }
    saveNow(pin.toStdString());
}

QCoro::Task<void> DevicePinSetupDialogModel::saveNow(std::optional<std::string> pin)
{
    // Repeated here because saveWithoutPin() comes straight in, without the checks of
    // saveWithPin().
    if (m_busy || m_interrupted || unknown())
        co_return;
    QPointer guard(this);
    m_busy = true;
    m_errorText.clear();
    emit changed();
    const auto withPin = m_port.withPin;
    const auto withoutPin = m_port.withoutPin;
    bool kept = false;
    std::exception_ptr failure;
    try {
        if (pin) {
            std::string entered = std::move(*pin);
            kept = co_await withPin(std::move(entered));
        } else {
            kept = co_await withoutPin();
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // interrupt() has already cleared the busy state and set its own text, so a late result, even
    // a success, changes nothing.
    if (!guard || m_interrupted)
        co_return;
    if (failure) {
        m_busy = false;
        setError(failure);
        emit changed();
        co_return;
    }
    // The port can also decline without throwing; the dialog then stays open for another try.
    if (!kept) {
        m_busy = false;
        m_errorText = QString::fromUtf8(kGeneric);
        emit changed();
        co_return;
    }
    // Set before `closed` is emitted, so that a model destroyed in answer to it does not cancel
    // the finished enrollment.
    m_completed = true;
    m_busy = false;
    emit changed();
    // `m_done` is shared with goBack(), so `closed` is emitted at most once.
    if (!std::exchange(m_done, true))
        emit closed(true);
}

void DevicePinSetupDialogModel::goBack()
{
    // A refused call during a save leaves `m_done` untouched, because the exchange is not reached.
    // Going back does not cancel by itself; the destructor does, as `m_completed` is still false.
    if (!backEnabled() || std::exchange(m_done, true))
        return;
    emit closed(false);
}

void DevicePinSetupDialogModel::interrupt()
{
    if (m_interrupted)
        return;
    if (m_port.cancel)
        m_port.cancel();
    m_interrupted = true;
    // Clearing busy has no effect on the running call; its coroutine sees `m_interrupted` when it
    // resumes.
    m_busy = false;
    m_errorText = QStringLiteral("Подключение прервано. Повторите завершение.");
    emit changed();
}

void DevicePinSetupDialogModel::setError(std::exception_ptr failure)
{
    // Only a PinProtocolFailure carries text for the user. Other failures show the generic text,
    // and the what() of a standard exception goes to the log.
    try {
        std::rethrow_exception(failure);
    } catch (const core::session::PinProtocolFailure &e) {
        m_errorText = QString::fromStdString(e.message());
    } catch (const std::exception &e) {
        qCWarning(lcDevices) << "protection set-up failed:" << e.what();
        m_errorText = QString::fromUtf8(kGeneric);
    } catch (...) {
        m_errorText = QString::fromUtf8(kGeneric);
    }
}

} // namespace devices
