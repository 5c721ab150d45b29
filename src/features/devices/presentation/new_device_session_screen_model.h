#pragma once

// The new device's side of a link: its code (or the scanned one), the safety code once both keys
// are known, and the finish once the existing device approved. Minimising the window changes
// nothing; leaving the screen or quitting cancels what is not finished.

#include "device_pin_setup_dialog_model.h"
#include "new_link_port.h"

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QTimer>
#include <QtQml/qqmlregistration.h>

namespace core::state {
template <typename T> class AsyncHolder;
}

namespace devices {

class NewDeviceSessionScreenModel : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the navigator")
    // "code" (this device's QR code), "compare" (the safety code), else "waiting".
    Q_PROPERTY(QString view READ view NOTIFY changed)
    Q_PROPERTY(QStringList qrRows READ qrRows NOTIFY changed)
    // "123 456".
    Q_PROPERTY(QString safetyCode READ safetyCode NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
    // "Повторить завершение" shows: the kept status is approved and carries the payload.
    Q_PROPERTY(bool canRetry READ canRetry NOTIFY changed)
    // This device's protection dialog while a finish waits for the user's choice; null otherwise.
    Q_PROPERTY(DevicePinSetupDialogModel *pinDialog READ pinDialog NOTIFY pinDialogChanged)

public:
    static constexpr int kPollMs = 1000;

    NewDeviceSessionScreenModel(
        NewLinkPort port, QString deviceName, QString scannedText, QObject *parent = nullptr);
    ~NewDeviceSessionScreenModel() override;

    QString view() const;
    QStringList qrRows() const { return m_qrRows; }
    QString safetyCode() const { return m_safetyCode; }
    QString errorText() const { return m_errorText; }
    bool loading() const { return m_loading; }
    bool canRetry() const;
    DevicePinSetupDialogModel *pinDialog() const { return m_pinDialog; }
    bool polling() const { return m_timer.isActive(); }
    void setPollInterval(int ms) { m_timer.setInterval(ms); }

    // "Повторить завершение".
    Q_INVOKABLE void retry();
    // The back arrow: leaves at once before a device identity exists, else asks first.
    Q_INVOKABLE void back();
    // "Прервать" in that question.
    Q_INVOKABLE void leave();
    // What the screen's going does, also while it still shows: the program quits and must
    // withdraw the link while it can still reach the server. Repeatable.
    void close();

signals:
    void changed();
    void confirmLeave();
    void finished();
    void pinDialogChanged();

private:
    QCoro::Task<void> startNow();
    QCoro::Task<void> pollNow();
    QCoro::Task<void> finishNow(api::LinkStatus approved);
    void keep(api::LinkStatus status);
    void fail(std::exception_ptr failure);
    void checkFinish(quint64 generation) const;
    QCoro::Task<bool> protect(PinSetupPort port);
    void dropPinDialog();

    NewLinkPort m_port;
    QString m_deviceName;
    QString m_scanned;
    QTimer m_timer;
    std::optional<api::LinkStatus> m_status;
    std::string m_pollSecret;
    std::string m_ownKey;
    std::optional<std::string> m_existingKey;
    QStringList m_qrRows;
    QString m_safetyCode;
    QString m_errorText;
    bool m_loading = true;
    bool m_polling = false;
    bool m_finishing = false;
    bool m_finished = false;
    bool m_closed = false;
    // Raised whenever a running finish must be abandoned.
    quint64 m_generation = 0;
    QPointer<DevicePinSetupDialogModel> m_pinDialog;
    // The dialog's answer the finish waits for.
    std::shared_ptr<core::state::AsyncHolder<bool>> m_pinAnswer;
};

} // namespace devices
