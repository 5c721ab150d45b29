/*
 * Drives one link attempt from the joining side: the constructor starts the link, a timer then
 * polls its status, and an approved status with a payload leads into the finish. Accepted statuses
 * go through keep(), which pins the other device's key and derives the safety code; failures go
 * through fail(), which turns them into a text for the screen. The start, poll and finish
 * coroutines test a QPointer after their waits, because the screen can go while a request runs.
 * The loading, polling and finishing flags keep these steps from overlapping.
 */
#include "new_device_session_screen_model.h"

#include "core/presentation/qr_codes.h"
#include "core/session/pin_protocol_failure.h"
#include "core/state/async_holder.h"
#include "features/devices/application/devices_logging.h"
#include "features/devices/domain/device_link_failure.h"
#include "features/history/domain/history_failure.h"

#include <QTimer>

namespace devices {

namespace {

const char kInterrupted[] = "Подключение прервано. Повторите завершение.";

QString shownCode(const QString &digits)
{
    // "123456" becomes "123 456"; a text of another length is shown unchanged.
    return digits.size() == 6 ? digits.left(3) + QLatin1Char(' ') + digits.mid(3) : digits;
}

} // namespace

NewDeviceSessionScreenModel::NewDeviceSessionScreenModel(
    NewLinkPort port, QString deviceName, QString scannedText, QObject *parent)
    : QObject(parent)
    , m_port(std::move(port))
    , m_deviceName(std::move(deviceName))
    , m_scanned(std::move(scannedText))
{
    // Only the interval is set here. startNow() starts the timer once the link is open, because a
    // poll needs its id and secret.
    m_timer.setInterval(kPollMs);
    connect(&m_timer, &QTimer::timeout, this, [this] { pollNow(); });
    startNow();
}

NewDeviceSessionScreenModel::~NewDeviceSessionScreenModel()
{
    close();
}

void NewDeviceSessionScreenModel::close()
{
    // The destructor calls this again after an explicit close(), so cancel and release must run
    // only the first time.
    if (std::exchange(m_closed, true))
        return;
    ++m_generation;
    m_timer.stop();
    if (m_pinDialog)
        m_pinDialog->interrupt();
    // Answered on the next turn: the finish that waits must not resume inside this call.
    if (auto answer = std::exchange(m_pinAnswer, nullptr)) {
        // The timer call has no context object, so it still fires after the model is deleted; the
        // lambda keeps the answer alive through its own shared pointer.
        QTimer::singleShot(0, [answer] {
            answer->settle(core::state::AsyncHolder<bool>::State(std::make_shared<bool>(false)));
        });
    }
    // A running or finished finish owns the link now.
    if (m_status && !m_finishing && !m_finished && m_port.cancel)
        m_port.cancel(m_status->id, m_pollSecret);
    if (m_port.release)
        m_port.release();
}

QString NewDeviceSessionScreenModel::view() const
{
    // A pinned key without a safety code, as when computing the code threw, falls through to
    // "waiting".
    if (m_scanned.isEmpty() && !m_existingKey && m_status)
        return QStringLiteral("code");
    if (!m_safetyCode.isEmpty())
        return QStringLiteral("compare");
    return QStringLiteral("waiting");
}

bool NewDeviceSessionScreenModel::canRetry() const
{
    return !m_errorText.isEmpty() && m_status && m_status->state == "approved"
        && m_status->payload.has_value();
}

QCoro::Task<void> NewDeviceSessionScreenModel::startNow()
{
    QPointer guard(this);
    // The callable is copied into the coroutine frame, because m_port and the captures inside it
    // go with the model if the screen is closed during the wait. pollNow() and finishNow() do the
    // same.
    const auto start = m_port.start;
    std::optional<std::string> scanned;
    if (!m_scanned.isEmpty())
        scanned = m_scanned.toStdString();
    std::string name = m_deviceName.toStdString();
    std::optional<NewLinkOpened> opened;
    std::exception_ptr failure;
    try {
        opened = co_await start(std::move(name), std::move(scanned));
    } catch (...) {
        // Kept for later instead of handled here: fail() touches members, so the guard must be
        // tested first.
        failure = std::current_exception();
    }
    if (!guard)
        co_return;
    m_loading = false;
    if (failure) {
        fail(failure);
        co_return;
    }
    m_pollSecret = opened->pollSecret;
    m_ownKey = opened->ownKey;
    m_existingKey = opened->existingKey;
    if (!opened->qrText.empty())
        m_qrRows = presentation::qrModules(QString::fromStdString(opened->qrText));
    keep(std::move(opened->status));
    m_timer.start();
}

QCoro::Task<void> NewDeviceSessionScreenModel::pollNow()
{
    // Ticks that come during a running request are dropped. With a 1000 ms interval, a poll sent
    // at 1 s that takes 2.5 s makes the ticks at 2 s and 3 s return here; the next request leaves
    // at 4 s.
    if (m_loading || m_finishing || m_polling || !m_status)
        co_return;
    QPointer guard(this);
    m_polling = true;
    const auto poll = m_port.poll;
    std::exception_ptr failure;
    std::optional<api::LinkStatus> status;
    try {
        status = co_await poll(m_status->id, m_pollSecret);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!guard)
        co_return;
    if (!failure) {
        try {
            // Runs before keep(), so a status whose keys are refused never replaces the stored
            // one.
            m_port.requireKeys(*status, m_ownKey, m_existingKey);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    m_polling = false;
    if (failure) {
        // Only startNow() starts the timer, so a failed poll ends polling for this screen.
        m_timer.stop();
        fail(failure);
        co_return;
    }
    keep(std::move(*status));
    if (m_status->state == "approved" && m_status->payload) {
        m_timer.stop();
        finishNow(*m_status);
    }
}

void NewDeviceSessionScreenModel::retry()
{
    // Reuses the stored approved status; no new poll is made.
    if (canRetry() && !m_loading)
        finishNow(*m_status);
}

// The port's finish calls this between its steps. close() raises m_generation, so the number taken
// when the finish began no longer matches and the throw stops it.
void NewDeviceSessionScreenModel::checkFinish(quint64 generation) const
{
    if (m_closed || generation != m_generation)
        throw DeviceLinkFailure(kInterrupted);
}

QCoro::Task<void> NewDeviceSessionScreenModel::finishNow(api::LinkStatus approved)
{
    if (m_finishing)
        co_return;
    QPointer guard(this);
    const quint64 generation = m_generation;
    m_finishing = true;
    m_loading = true;
    m_errorText.clear();
    emit changed();
    const auto finish = m_port.finish;
    std::string pollSecret = m_pollSecret;
    std::string name = m_deviceName.toStdString();
    // Can be called after the model is gone: a null guard throws the same failure instead of
    // reaching into a deleted object.
    std::function<void()> check = [guard, generation] {
        if (!guard)
            throw DeviceLinkFailure(kInterrupted);
        guard->checkFinish(generation);
    };
    ChooseProtection protect = [guard](PinSetupPort port) -> QCoro::Task<bool> {
        if (!guard)
            co_return false;
        const bool chosen = co_await guard->protect(std::move(port));
        co_return chosen;
    };
    std::exception_ptr failure;
    try {
        co_await finish(
            std::move(approved), std::move(pollSecret), std::move(name), check, std::move(protect));
    } catch (...) {
        failure = std::current_exception();
    }
    if (!guard)
        co_return;
    // Once a failed finish clears this, close() cancels the link again; while the finish ran, it
    // left the link alone.
    m_finishing = false;
    m_loading = false;
    if (failure) {
        fail(failure);
        co_return;
    }
    // The account is stored and its session open: the root view shows the home.
    m_finished = true;
    emit changed();
    // m_finished is already set, so a close() that follows from this signal does not cancel the
    // completed link.
    emit finished();
}

QCoro::Task<bool> NewDeviceSessionScreenModel::protect(PinSetupPort port)
{
    if (m_closed)
        co_return false;
    dropPinDialog();
    auto answer = std::make_shared<core::state::AsyncHolder<bool>>();
    m_pinAnswer = answer;
    m_pinDialog = new DevicePinSetupDialogModel(std::move(port), this);
    connect(m_pinDialog, &DevicePinSetupDialogModel::closed, this, [this](bool completed) {
        // Whoever takes the answer out first, this slot or close(), is the one that settles it, so
        // it is settled once. The dialog is dropped before settling because that can resume the
        // finish.
        const auto answered = std::exchange(m_pinAnswer, nullptr);
        dropPinDialog();
        if (answered)
            answered->settle(
                core::state::AsyncHolder<bool>::State(std::make_shared<bool>(completed)));
    });
    emit pinDialogChanged();
    // Only the answer is touched after the wait: the screen may be gone by then.
    const auto chosen = co_await answer->value();
    co_return *chosen;
}

void NewDeviceSessionScreenModel::dropPinDialog()
{
    if (!m_pinDialog)
        return;
    // The dialog goes from the screen first, then its model on a later turn.
    auto *dialog = m_pinDialog.data();
    // Cleared before the signal so that the property already reads null. The deletion is deferred
    // because this can run inside the dialog's own closed signal, where deleting the sender at
    // once would break the emission.
    m_pinDialog.clear();
    emit pinDialogChanged();
    dialog->deleteLater();
}

void NewDeviceSessionScreenModel::back()
{
    if (m_port.hasIdentity && m_port.hasIdentity())
        emit confirmLeave();
    else
        emit finished();
}

void NewDeviceSessionScreenModel::leave()
{
    // Only the identity is dropped here; the link itself is withdrawn by close() when the screen
    // goes.
    if (m_port.forgetIdentity)
        m_port.forgetIdentity();
    emit finished();
}

void NewDeviceSessionScreenModel::keep(api::LinkStatus status)
{
    // The first key seen stays. Later statuses cannot replace it, and pollNow() hands it to
    // requireKeys() for comparison with each new status.
    if (!m_existingKey && status.existingPublicKey)
        m_existingKey = status.existingPublicKey;
    m_status = std::move(status);
    if (m_existingKey && m_safetyCode.isEmpty()) {
        try {
            m_safetyCode = shownCode(m_port.safetyCode(m_status->id, m_ownKey, *m_existingKey));
        } catch (...) {
            m_timer.stop();
            fail(std::current_exception());
            return;
        }
    }
    emit changed();
}

void NewDeviceSessionScreenModel::fail(std::exception_ptr failure)
{
    // Rethrown to sort it by type: the three failure types with a message show it as it is,
    // anything else gives a general text, and what() goes only to the log.
    try {
        std::rethrow_exception(failure);
    } catch (const DeviceLinkFailure &e) {
        m_errorText = QString::fromStdString(e.message());
    } catch (const core::session::PinProtocolFailure &e) {
        m_errorText = QString::fromStdString(e.message());
    } catch (const history::HistoryFailure &e) {
        m_errorText = QString::fromStdString(e.message());
    } catch (const std::exception &e) {
        qCWarning(lcDevices) << "device link failed:" << e.what();
        m_errorText = QStringLiteral("Не удалось завершить подключение.");
    } catch (...) {
        m_errorText = QStringLiteral("Не удалось завершить подключение.");
    }
    emit changed();
}

} // namespace devices
