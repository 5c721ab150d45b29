#pragma once

// The devices screen: the account's devices from the list holder, reloaded whenever the holder
// is reset, and the revocation of one of them after the user confirmed it.

#include "core/diagnostics/global_diagnostics.h"
#include "device_list_model.h"
#include "devices_screen_port.h"

#include <QObject>
#include <QtQml/qqmlregistration.h>

namespace devices {

class DevicesScreenModel : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the navigator")
    // "loading", "failed" or "loaded".
    Q_PROPERTY(QString phase READ phase NOTIFY phaseChanged)
    // A revocation is running.
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
    Q_PROPERTY(DeviceListModel *devices READ devices CONSTANT)

public:
    explicit DevicesScreenModel(DevicesScreenPort port, QObject *parent = nullptr);
    ~DevicesScreenModel() override;

    QString phase() const { return m_phase; }
    bool busy() const { return m_busy; }
    DeviceListModel *devices() { return &m_devices; }

    // "Не удалось загрузить. Повторить".
    Q_INVOKABLE void retry();
    // Whether the revoke dialog counts the device as the last one: the list holds only it.
    Q_INVOKABLE bool isLast() const { return m_devices.rowCount() == 1; }
    // After the revoke dialog closed with true.
    Q_INVOKABLE void revoke(const QString &deviceId)
    {
        core::detach(revokeNow(deviceId.toStdString()));
    }

signals:
    void phaseChanged();
    void busyChanged();
    // A snack bar text.
    void notice(const QString &text);
    // This device was revoked and the account logged out: the page goes.
    void closeRequested();

private:
    QCoro::Task<void> loadNow();
    QCoro::Task<void> revokeNow(std::string deviceId);
    void setPhase(const QString &phase);
    void setBusy(bool busy);

    DevicesScreenPort m_port;
    DeviceListModel m_devices;
    QString m_phase = QStringLiteral("loading");
    bool m_busy = false;
    // Raised by each load: a slower earlier answer is dropped.
    quint64 m_generation = 0;
    std::function<void()> m_unwatch;
};

} // namespace devices
