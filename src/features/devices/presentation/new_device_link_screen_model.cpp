/*
 * Keeps the device name, prefilled by an awaited suggestion unless the user has edited it, and
 * asks for a session once the trimmed name passes the length check.
 */
#include "new_device_link_screen_model.h"

#include <QPointer>

namespace devices {

NewDeviceLinkScreenModel::NewDeviceLinkScreenModel(
    std::function<QCoro::Task<QString>()> suggestion, QObject *parent)
    : QObject(parent)
{
    if (suggestion)
        suggest(std::move(suggestion));
}

QCoro::Task<void> NewDeviceLinkScreenModel::suggest(
    std::function<QCoro::Task<QString>()> suggestion)
{
    // The model can be destroyed during the wait, so the guard is tested before a member is read.
    QPointer guard(this);
    const QString before = m_deviceName;
    const QString suggested = co_await suggestion();
    // What the user typed meanwhile stays.
    if (guard && m_deviceName == before)
        setDeviceName(suggested);
}

void NewDeviceLinkScreenModel::setDeviceName(const QString &name)
{
    if (m_deviceName == name)
        return;
    m_deviceName = name;
    emit deviceNameChanged();
}

void NewDeviceLinkScreenModel::open(const QString &scannedText)
{
    const QString name = m_deviceName.trimmed();
    // size() counts UTF-16 units: 40 emoji of two units each count as 80 and are refused.
    if (name.isEmpty() || name.size() > kMaxName) {
        emit notice(QStringLiteral("Укажите название до 64 символов."));
        return;
    }
    emit sessionRequested(name, scannedText);
}

} // namespace devices
