#pragma once

// The six-digit PIN dialog of the settings: change the PIN, set one on a device without PIN,
// remove it, configure or disable the panic PIN. The model checks what can be checked without
// the server, asks once before a change, runs one operation at a time through its backend and
// keeps the backend for retries, so that a failed attempt is finished later with the same codes.

#include "core/crypto/secret_bytes.h"

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <exception>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

namespace pin {

class PinDialogBackend
{
public:
    virtual ~PinDialogBackend() = default;
    // The session read now belongs to the dialog's account, is of the six-digit scheme, is
    // valid, and is without PIN exactly when `setup`.
    virtual bool sessionFits(bool setup) = 0;
    // Configure mode, until it once succeeded: confirms the normal PIN and readies the alert.
    virtual QCoro::Task<void> preparePanic(core::SecretBytes currentPin) = 0;
    // Runs the change and installs the new session.
    virtual QCoro::Task<void> change(
        core::SecretBytes current, core::SecretBytes next, std::optional<core::SecretBytes> panic)
        = 0;
    // Runs the removal and installs the session without PIN.
    virtual QCoro::Task<void> remove(core::SecretBytes current) = 0;
    // The server may have switched: the codes can no longer be edited.
    virtual bool pending() const = 0;
    virtual void report(std::exception_ptr) { }
    // The dialog closed: cancel what runs and forget every secret.
    virtual void close() = 0;
};

class PinDialogModel : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the one who opens the dialog")
    Q_PROPERTY(int mode READ mode CONSTANT)
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(QString explanation READ explanation CONSTANT)
    Q_PROPERTY(QString currentLabel READ currentLabel CONSTANT)
    Q_PROPERTY(bool showCurrent READ showCurrent CONSTANT)
    Q_PROPERTY(bool showNew READ showNew CONSTANT)
    Q_PROPERTY(bool showPanic READ showPanic CONSTANT)
    Q_PROPERTY(QString mainLabel READ mainLabel CONSTANT)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(bool pending READ pending NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)

public:
    enum Mode { Change, Setup, Remove, PanicConfigure, PanicDisable };
    Q_ENUM(Mode)

    PinDialogModel(Mode mode, std::shared_ptr<PinDialogBackend> backend, QObject *parent = nullptr);
    ~PinDialogModel() override;

    int mode() const { return m_mode; }
    QString title() const;
    QString explanation() const;
    QString currentLabel() const;
    bool showCurrent() const { return m_mode != Setup; }
    bool showNew() const { return m_mode == Change || m_mode == Setup; }
    bool showPanic() const { return m_mode == PanicConfigure; }
    QString mainLabel() const;
    bool busy() const { return m_busy; }
    bool pending() const { return m_backend && m_started && m_backend->pending(); }
    QString errorText() const { return m_errorText; }

    // The main button. Fields the mode does not show are ignored.
    Q_INVOKABLE void save(const QString &current, const QString &next, const QString &nextRepeat,
        const QString &panic, const QString &panicRepeat);
    // The answer to "Изменить PIN?"; true runs the same save again.
    Q_INVOKABLE void confirmChange() { m_confirmed = true; }
    // The dialog left the screen: cancel, forget, and never report again.
    Q_INVOKABLE void close();

signals:
    void changed();
    void confirmationRequested();
    void finished(bool success);

private:
    QCoro::Task<void> run(
        core::SecretBytes current, core::SecretBytes next, std::optional<core::SecretBytes> panic);
    void fail(const QString &text);

    Mode m_mode;
    std::shared_ptr<PinDialogBackend> m_backend;
    bool m_busy = false;
    bool m_confirmed = false;
    bool m_closed = false;
    bool m_started = false;
    bool m_panicReady = false;
    QString m_errorText;
};

} // namespace pin
