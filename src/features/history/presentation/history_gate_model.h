#pragma once

// The history gate's state: which of its views shows while the account's history key loads,
// fails or is open, the automatic retry every 10 seconds, and the reset that deletes the local
// chat data to start over.

#include "core/state/container.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <memory>
#include <qcoro/qcorotask.h>
#include <string>

namespace history {

// Deletes the account's local chat data and this device's parts of the history key, keeping
// the PIN, and lets the next unlock start a new history.
using HistoryGateReset = std::function<QCoro::Task<void>(std::string accountId)>;
extern const core::state::Provider<HistoryGateReset> historyGateResetProvider;
// Logs this device out, deleting the local data only.
using LocalLogout = std::function<QCoro::Task<void>()>;
extern const core::state::Provider<LocalLogout> localLogoutProvider;

class HistoryGateModel : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the root view")
    // Which view shows.
    Q_PROPERTY(View view READ view NOTIFY viewChanged)
    // The retry view's text: the failure's own message.
    Q_PROPERTY(QString failureText READ failureText NOTIFY viewChanged)
    // The reset view's detail line: why the last reset failed, until the next one starts.
    Q_PROPERTY(QString resetError READ resetError NOTIFY resetChanged)
    // A reset is running.
    Q_PROPERTY(bool busy READ busy NOTIFY resetChanged)
    // An automatic retry is waiting.
    Q_PROPERTY(bool retryPending READ retryPending NOTIFY retryPendingChanged)
    // The local-only log-out runs: the account is busy and its button is disabled.
    Q_PROPERTY(bool loggingOut READ loggingOut NOTIFY loggingOutChanged)

public:
    enum class View { Loading, Child, Retry, Reset };
    Q_ENUM(View)

    static constexpr int kRetryMs = 10'000;

    explicit HistoryGateModel(core::state::Container &container, QObject *parent = nullptr);
    ~HistoryGateModel() override;

    View view() const { return m_view; }
    QString failureText() const { return m_failureText; }
    QString resetError() const { return m_resetError; }
    bool busy() const { return m_busy; }
    bool retryPending() const { return m_retry.isActive(); }
    bool loggingOut() const { return m_loggingOut; }
    // Tests shorten the wait.
    void setRetryInterval(int ms) { m_retry.setInterval(ms); }

    // "Повторить": at once, cancelling the timer.
    Q_INVOKABLE void retry();
    // "Удалить и продолжить".
    Q_INVOKABLE void reset() { resetNow(); }
    // "Устройства аккаунта": the navigator opens the devices page and calls devicesClosed().
    Q_INVOKABLE void openDevices() { emit devicesRequested(); }
    Q_INVOKABLE void devicesClosed() { reload(); }
    // The confirmed local-only log-out; ignored while one runs.
    Q_INVOKABLE void logoutLocally();

signals:
    void viewChanged();
    void resetChanged();
    void retryPendingChanged();
    void loggingOutChanged();
    void devicesRequested();

private:
    void update();
    void reload();
    void setView(View view, QString failureText = {});
    void cancelRetry();
    QCoro::Task<void> resetNow();
    QCoro::Task<void> logoutNow();

    core::state::Container &m_container;
    core::state::Subscription m_subscription;
    QTimer m_retry;
    View m_view = View::Loading;
    QString m_failureText;
    QString m_resetError;
    bool m_busy = false;
    bool m_loggingOut = false;
    bool m_ownReload = false;
    bool m_hasResult = false;
};

} // namespace history
