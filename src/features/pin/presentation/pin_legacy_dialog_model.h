#pragma once

// The four-digit PIN's dialog for set-up, change and removal on a device that the server still
// keeps on the legacy scheme. What it asks of the PIN lock goes through a backend, so the dialog
// runs the same over the real services and over a test's.

#include "features/pin/application/pin_session.h"
#include "features/pin/legacy/legacy_pin_api.h"

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <cstdint>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <string>

namespace pin {

class PinLegacyDialogBackend
{
public:
    virtual ~PinLegacyDialogBackend() = default;
    // PinFailure "Для этого устройства нужна новая форма настройки PIN." unless the server still
    // keeps the device on the legacy scheme.
    virtual QCoro::Task<void> requireLegacy() = 0;
    virtual QCoro::Task<PinStatus> status() = 0;
    virtual QCoro::Task<PinUnlockResult> configure(std::string pin) = 0;
    virtual QCoro::Task<PinUnlockResult> change(
        std::string currentPin, std::string newPin, std::optional<std::string> accountPin)
        = 0;
    virtual QCoro::Task<void> remove(std::string currentPin, std::optional<std::string> accountPin)
        = 0;
    // Replaces the account's session with a legacy one holding copies of these.
    virtual void openSession(
        std::optional<core::SecretBytes> proof, std::optional<core::SecretBytes> localKey)
        = 0;
    // The marker that the owner declined a PIN: written after a removal, deleted after a set-up
    // or change.
    virtual QCoro::Task<void> setOfferDismissed(bool dismissed) = 0;
};

class PinLegacyDialogModel : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the settings")
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(QString explanation READ explanation CONSTANT)
    Q_PROPERTY(QString mainLabel READ mainLabel CONSTANT)
    Q_PROPERTY(bool showCurrent READ showCurrent CONSTANT)
    Q_PROPERTY(bool showNew READ showNew CONSTANT)
    Q_PROPERTY(bool showAccountPin READ showAccountPin NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)

public:
    enum class Action { Setup, Change, Remove };

    // Change and removal start loading the legacy status at once.
    PinLegacyDialogModel(
        Action action, std::shared_ptr<PinLegacyDialogBackend> backend, QObject *parent = nullptr);
    ~PinLegacyDialogModel() override;

    QString title() const;
    QString explanation() const;
    QString mainLabel() const;
    bool showCurrent() const { return m_action != Action::Setup; }
    bool showNew() const { return m_action != Action::Remove; }
    bool showAccountPin() const { return m_accountPinNeeded; }
    bool busy() const { return m_busy; }
    QString errorText() const { return m_errorText; }

    Q_INVOKABLE void save(const QString &currentPin, const QString &newPin,
        const QString &repeatPin, const QString &accountPin);
    // The dialog is gone: later results are dropped.
    Q_INVOKABLE void close();

signals:
    void changed();
    void finished(bool success);

private:
    QCoro::Task<void> loadStatus();
    QCoro::Task<void> saveNow(std::string currentPin, std::string newPin,
        std::optional<std::string> accountPin, std::shared_ptr<bool> shown);

    Action m_action;
    std::shared_ptr<PinLegacyDialogBackend> m_backend;
    std::shared_ptr<bool> m_shown = std::make_shared<bool>(true);
    bool m_busy = false;
    bool m_accountPinNeeded = false;
    QString m_errorText;
};

} // namespace pin
