#pragma once

// This device's own protection after a link: a six-digit PIN that belongs to this device only,
// or none. Closes with the access kept (true) or without one (false).

#include "pin_setup_port.h"

#include <QObject>
#include <QtQml/qqmlregistration.h>
#include <optional>

namespace devices {

class DevicePinSetupDialogModel : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the new device's session")
    Q_PROPERTY(QString title READ title NOTIFY changed)
    // The PIN field, and its repetition.
    Q_PROPERTY(bool pinShown READ pinShown NOTIFY changed)
    Q_PROPERTY(bool repeatShown READ repeatShown NOTIFY changed)
    // "Без PIN" or "Завершить подключение"; empty: the button is hidden.
    Q_PROPERTY(QString withoutPinLabel READ withoutPinLabel NOTIFY changed)
    Q_PROPERTY(bool withoutPinEnabled READ withoutPinEnabled NOTIFY changed)
    // "Повторить с тем же PIN", "Установить PIN" or "Открыть"; empty: hidden.
    Q_PROPERTY(QString withPinLabel READ withPinLabel NOTIFY changed)
    Q_PROPERTY(bool withPinEnabled READ withPinEnabled NOTIFY changed)
    Q_PROPERTY(bool backEnabled READ backEnabled NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)

public:
    explicit DevicePinSetupDialogModel(PinSetupPort port, QObject *parent = nullptr);
    ~DevicePinSetupDialogModel() override;

    QString title() const;
    bool pinShown() const;
    bool repeatShown() const;
    QString withoutPinLabel() const;
    bool withoutPinEnabled() const;
    QString withPinLabel() const;
    bool withPinEnabled() const;
    bool backEnabled() const { return !m_busy || m_interrupted; }
    bool busy() const { return m_busy; }
    QString errorText() const { return m_errorText; }

    Q_INVOKABLE void saveWithPin(const QString &pin, const QString &repeat);
    Q_INVOKABLE void saveWithoutPin() { saveNow(std::nullopt); }
    // "Вернуться".
    Q_INVOKABLE void goBack();
    // The session went away under the dialog: nothing more can be saved here.
    void interrupt();

signals:
    void changed();
    void closed(bool completed);

private:
    QCoro::Task<void> loadNow();
    QCoro::Task<void> saveNow(std::optional<std::string> pin);
    void setError(std::exception_ptr failure);
    bool unknown() const { return !m_status.has_value(); }

    PinSetupPort m_port;
    std::optional<pin::PinProtocolStatus> m_status;
    bool m_busy = true;
    bool m_interrupted = false;
    bool m_completed = false;
    bool m_done = false;
    QString m_errorText;
};

} // namespace devices
