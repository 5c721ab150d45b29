#pragma once

// The PIN gate's view-model: the view state of the lock screen, the load step that decides what
// the gate asks, the pad's automatic submit and the step without PIN. What the steps ask of the
// PIN lock goes through PinGateBackend, so the screen runs the same over the real services and
// over a test's.

#include "core/diagnostics/diagnostic_types.h"
#include "features/pin/presentation/pin_gate_state.h"

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <algorithm>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <string>

namespace pin {

class PinGateBackend
{
public:
    using Clock = std::function<core::UtcTime()>;

    virtual ~PinGateBackend() = default;
    virtual QCoro::Task<PinProtocolStatus> protocolStatus() = 0;
    virtual QCoro::Task<PinGateStatus> legacyStatus() = 0;
    virtual QCoro::Task<bool> offerDismissed() = 0;
    // Opens the session of a device without PIN, or a legacy device whose owner declined one.
    virtual QCoro::Task<void> openUnprotected() = 0;
    virtual QCoro::Task<void> skip() = 0;
    // Unlocks with the six-digit PIN; the panic slot gives the same outcome as the normal one.
    virtual QCoro::Task<void> unlock(std::string pin, std::int64_t revision) = 0;
    // The first PIN of a device that never had a PIN configuration, then the unlock with it.
    virtual QCoro::Task<void> setUpFirstPin(std::string pin, std::int64_t revision) = 0;
    // Such a device declines a PIN: it is enrolled without PIN and opened.
    virtual QCoro::Task<void> declineFirstPin(std::int64_t revision) = 0;
    // The legacy device's steps: confirm the four-digit PIN (and the account PIN when it changed
    // elsewhere), then move to a new six-digit PIN or switch the PIN off; or, without a legacy
    // PIN, choose a first six-digit PIN. Each success but the confirmation opens the session.
    virtual QCoro::Task<void> confirmLegacyPin(
        std::string pin, std::optional<std::string> accountPin);
    virtual QCoro::Task<void> completeMigration(std::string newPin);
    virtual QCoro::Task<void> removeMigrationPin();
    virtual QCoro::Task<void> setUpLegacyFirstPin(std::string newPin);
    // Drops whatever the previous attempt prepared.
    virtual void cancel() { }
    // The migration form's state: a removal ticket is held (the new PIN can no longer be
    // chosen), or the new PIN's configuration has begun (the PIN can no longer be switched off).
    virtual bool removalHeld() const { return false; }
    virtual bool configurationStarted() const { return false; }
    // A malformed server answer reached the screen at `stage`: worth a diagnostics report.
    virtual void reportInvalidResponse(core::DiagnosticStage) { }
    // A host call or a stored format failed at `stage`: reported with its own failure.
    virtual void reportFailure(std::exception_ptr, core::DiagnosticStage) { }
    // Waits while a clean-up of the account runs; true when one did. A clean-up that keeps the
    // account (a history reset) locks the session first and refuses every opening until it ends.
    virtual QCoro::Task<bool> cleanupEnded() { co_return false; }
};

class PinGateModel : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the root controller")
    Q_PROPERTY(int controls READ controls NOTIFY changed)
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(QString hint READ hint NOTIFY changed)
    Q_PROPERTY(bool lockedOutNote READ lockedOutNote NOTIFY changed)
    Q_PROPERTY(QString lockedOutText READ lockedOutText NOTIFY changed)
    Q_PROPERTY(int lockedOutMs READ lockedOutMs NOTIFY changed)
    Q_PROPERTY(int pinLength READ pinLength NOTIFY changed)
    Q_PROPERTY(bool padlockIcon READ padlockIcon NOTIFY changed)
    Q_PROPERTY(QString pin READ pin WRITE setPin NOTIFY changed)
    Q_PROPERTY(QString repeatPin READ repeatPin WRITE setRepeatPin NOTIFY changed)
    Q_PROPERTY(QString accountPin READ accountPin WRITE setAccountPin NOTIFY changed)
    Q_PROPERTY(bool accountPinAsked READ accountPinAsked NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    Q_PROPERTY(bool offerLogout READ offerLogout NOTIFY changed)
    Q_PROPERTY(bool retryShown READ retryShown NOTIFY changed)
    Q_PROPERTY(bool removalHeld READ removalHeld NOTIFY changed)
    Q_PROPERTY(bool configurationStarted READ configurationStarted NOTIFY changed)

public:
    enum Controls { Unlocked, Locking, MigrationForm, Opening, Retry, Pad, FirstPin };
    Q_ENUM(Controls)

    PinGateModel(std::shared_ptr<PinGateBackend> backend, PinGateBackend::Clock now = {},
        QObject *parent = nullptr);

    int controls() const { return int(screen().controls); }
    QString title() const { return screen().title; }
    QString hint() const { return screen().hint; }
    bool lockedOutNote() const { return screen().lockedOutNote; }
    // "… заблокирован до 14:35.", and how long until then (capped for a QML timer).
    QString lockedOutText() const { return screen().lockedOutText; }
    int lockedOutMs() const
    {
        return int(std::min<std::int64_t>(screen().lockedOutMs, 86'400'000));
    }
    // The lock-out is read against the clock when drawn: the screen asks again once it is over.
    Q_INVOKABLE void recheckLockOut() { emit changed(); }
    int pinLength() const { return screen().pinLength; }
    bool padlockIcon() const { return screen().padlockIcon; }
    QString pin() const { return m_pin; }
    QString repeatPin() const { return m_repeatPin; }
    QString accountPin() const { return m_accountPin; }
    // The legacy pad also asks the account PIN, changed on another device.
    bool accountPinAsked() const;
    void setAccountPin(const QString &pin);
    // A status load ran since the last cancel or lock.
    bool loadStarted() const { return m_loadStarted; }
    bool busy() const { return m_busy; }
    QString errorText() const { return m_errorText; }
    bool offerLogout() const { return m_offerLogout; }
    // "Повторить" under an error, to send the same full PIN again.
    bool retryShown() const;
    bool removalHeld() const { return m_backend->removalHeld(); }
    bool configurationStarted() const { return m_backend->configurationStarted(); }

    void setPin(const QString &pin);
    void setRepeatPin(const QString &pin);
    // Fed by the session holder: this account's session is present and valid.
    void setUnlocked(bool unlocked);
    void setLocking(bool locking);
    // A message from outside the gate's own steps (a lock that left a store open).
    void setErrorText(const QString &text);

    Q_INVOKABLE void load();
    Q_INVOKABLE void submitCompleted();
    Q_INVOKABLE void submit();
    Q_INVOKABLE void skip();
    // "Начать заново": the cancel step, then a fresh load.
    Q_INVOKABLE void restart();
    // The migration form: "Сохранить и открыть" with the new PIN twice, and "Отключить PIN" once
    // the owner agreed.
    Q_INVOKABLE void completeMigration(const QString &newPin, const QString &repeatPin);
    Q_INVOKABLE void removeMigrationPin();
    void cancelAttempt();

signals:
    void changed();

private:
    PinGateScreen screen() const;
    QCoro::Task<void> loadNow();
    QCoro::Task<void> unlockNow(QString pin);
    QCoro::Task<void> skipNow();
    QCoro::Task<void> firstPinNow(QString pin);
    void submitLegacy();
    QCoro::Task<void> legacyNow(QString pin, std::optional<QString> accountPin, bool firstPin);
    QCoro::Task<void> migrationNow(std::optional<QString> newPin);
    void showError(std::exception_ptr failure, core::DiagnosticStage stage);
    bool current(std::uint64_t generation) const { return generation == m_generation; }

    std::shared_ptr<PinGateBackend> m_backend;
    PinGateBackend::Clock m_now;
    PinGateView m_view;
    QString m_pin;
    QString m_repeatPin;
    QString m_accountPin;
    bool m_busy = false;
    bool m_loadStarted = false;
    QString m_errorText;
    bool m_offerLogout = false;
    std::uint64_t m_generation = 0;
};

} // namespace pin
