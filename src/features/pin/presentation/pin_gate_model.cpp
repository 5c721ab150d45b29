/*
 * Drives the lock screen: `loadNow` reads the protection status through the backend and decides
 * what the gate asks, while the submit, skip and migration steps run a backend operation and then
 * clear the fields or show the error. The steps share `m_view` and the typed codes, and `changed`
 * makes the bindings read them again. Each coroutine notes `m_generation` at its start and
 * `cancelAttempt` raises it, so a step that resumes after a cancel, or after the model is gone,
 * leaves without touching the state. `m_busy` keeps submissions from overlapping.
 */
#include "features/pin/presentation/pin_gate_model.h"

#include "core/session/pin_protocol_failure.h"
#include "core/storage/keychain_failure.h"
#include "features/history/domain/history_failure.h"
#include "features/pin/domain/pin_failure.h"
#include "features/pin/legacy/legacy_pin_crypto.h"

#include <QPointer>
#include <QTimer>
#include <algorithm>

namespace pin {

namespace {

using core::session::PinProtocolFailure;

const char *const kFallback = "Не удалось открыть переписку. Повторите попытку.";

// A host call that failed (the keychain, a host step not provided) or data in a broken format:
// worth a diagnostics report, unlike the server's and the PIN's own refusals.
bool hostOrFormatFailure(std::exception_ptr failure)
{
    // An `exception_ptr` shows its type only when rethrown. `bad_function_call` is what calling an
    // empty `std::function` throws, hence the host step that was not provided.
    try {
        std::rethrow_exception(failure);
    } catch (const core::FormatError &) {
        return true;
    } catch (const core::KeychainFailure &) {
        return true;
    } catch (const std::bad_function_call &) {
        return true;
    } catch (...) {
        return false;
    }
}

// Another kind of exception gives an empty code, which equals none of the codes `unlockNow`
// compares with: the digits are then cleared and the error is shown without a reload.
std::string codeOf(std::exception_ptr failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const PinProtocolFailure &protocol) {
        return protocol.code();
    } catch (...) {
        return {};
    }
}

// Compares with ASCII digits, so digits of other scripts, which `QChar::isDigit` accepts, are
// refused; "12345" already fails on its size.
bool sixDigits(const QString &text)
{
    return text.size() == 6
        && std::all_of(text.begin(), text.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
}

} // namespace

PinGateModel::PinGateModel(
    std::shared_ptr<PinGateBackend> backend, PinGateBackend::Clock now, QObject *parent)
    : QObject(parent)
    , m_backend(std::move(backend))
    , m_now(now ? std::move(now) : PinGateBackend::Clock(&core::UtcTime::now))
{ }

PinGateScreen PinGateModel::screen() const
{
    return pinGateScreen(m_view, m_now());
}

// Needs the full PIN still in the field. After "offline" `unlockNow` keeps the six digits and the
// retry can show; after "pinInvalid" the field is empty and it cannot.
bool PinGateModel::retryShown() const
{
    return !m_errorText.isEmpty() && screen().controls == PinGateControls::Pad
        && m_pin.size() == pinLength();
}

void PinGateModel::setPin(const QString &pin)
{
    if (pin == m_pin)
        return;
    m_pin = pin;
    emit changed();
}

void PinGateModel::setRepeatPin(const QString &pin)
{
    if (pin == m_repeatPin)
        return;
    m_repeatPin = pin;
    emit changed();
}

void PinGateModel::setUnlocked(bool unlocked)
{
    if (unlocked == m_view.unlocked)
        return;
    // After every lock the gate reads the status again.
    if (m_view.unlocked && !unlocked) {
        m_view.status.reset();
        m_view.protocol.reset();
        // Without this the check below would see the load of the previous lock and start no new
        // one.
        m_loadStarted = false;
        m_view.opening = true;
    }
    m_view.unlocked = unlocked;
    emit changed();
    // The load waits for the next turn of the event loop and checks both conditions again, because
    // the session may have been unlocked or another load started by then. With `this` as context,
    // the call is dropped if the model is destroyed first.
    if (!unlocked && !m_loadStarted)
        QTimer::singleShot(0, this, [this] {
            if (!m_view.unlocked && !m_loadStarted)
                load();
        });
}

void PinGateModel::setLocking(bool locking)
{
    if (locking == m_view.locking)
        return;
    m_view.locking = locking;
    emit changed();
}

void PinGateModel::setErrorText(const QString &text)
{
    m_errorText = text;
    // The logout offer belonged to the gate's own last error and must not stay beside an outside
    // message.
    m_offerLogout = false;
    emit changed();
}

void PinGateModel::load()
{
    // A QCoro coroutine starts at the call and runs on when the returned task is dropped. Nobody
    // receives an exception here, so `loadNow` has to handle its failures itself.
    loadNow();
}

void PinGateModel::skip()
{
    skipNow();
}

void PinGateModel::restart()
{
    cancelAttempt();
    emit changed();
    load();
}

// Does not emit `changed`; `restart` does so itself after the call.
void PinGateModel::cancelAttempt()
{
    // Raised before the backend cancels, so a step that the cancel resumes already finds itself
    // outdated: one started at generation 3 sees 4 and returns.
    ++m_generation;
    m_backend->cancel();
    m_view.migrationForm = false;
    m_accountPin.clear();
    m_view.status.reset();
    m_view.protocol.reset();
    m_view.opening = true;
    // Outdated steps return before their own reset of `m_busy`, so without this line the gate
    // would stay busy.
    m_busy = false;
    m_offerLogout = false;
    m_loadStarted = false;
    m_pin.clear();
    m_repeatPin.clear();
}

// Leaves `m_busy` alone, so a step that awaits a reload keeps submissions blocked until it has
// shown its error. The guard is checked before `current` after each wait, since `current` reads a
// member.
QCoro::Task<void> PinGateModel::loadNow()
{
    QPointer guard(this);
    const std::uint64_t generation = m_generation;
    m_loadStarted = true;
    m_view.opening = true;
    m_errorText.clear();
    emit changed();
    std::exception_ptr failure;
    bool skipNext = false;
    try {
        PinGateStartInputs inputs;
        inputs.protocol = co_await m_backend->protocolStatus();
        if (!guard || !current(generation))
            co_return;
        m_view.protocol = inputs.protocol;
        // Asks only for what the choice needs. A legacy device with a PIN never reads the
        // dismissed offer; a legacy device without one and a fresh device do.
        if (pinGateNeedsLegacyStatus(inputs.protocol)) {
            PinGateStatus legacy = co_await m_backend->legacyStatus();
            if (!guard || !current(generation))
                co_return;
            inputs.legacy = legacy;
            if (!legacy.configured) {
                const bool dismissed = co_await m_backend->offerDismissed();
                if (!guard || !current(generation))
                    co_return;
                inputs.offerDismissed = dismissed;
            }
        } else if (pinGateFreshDevice(inputs.protocol)) {
            const bool dismissed = co_await m_backend->offerDismissed();
            if (!guard || !current(generation))
                co_return;
            inputs.offerDismissed = dismissed;
        }
        const PinGateStart start = choosePinGateStart(inputs);
        // Set before the skip at the end, because `skipNow` decides from `m_view.protocol` and
        // `m_view.status`.
        m_view.status = pinGateStatusFor(start, inputs);
        if (start == PinGateStart::OpenUnprotected) {
            co_await m_backend->openUnprotected();
            if (!guard || !current(generation))
                co_return;
        }
        // Only noted here. The skip runs after the `try`, once "opening" has ended, so its failure
        // is shown by `skipNow` at its own stage and not as a failed load.
        skipNext = start == PinGateStart::Skip;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!guard || !current(generation))
        co_return;
    if (failure) {
        // Refused while a clean-up ran: the gate stays on "opening" and loads once it ends.
        const bool waited = co_await m_backend->cleanupEnded();
        if (!guard || !current(generation))
            co_return;
        if (waited) {
            // The clean-up explains the refusal, so the failure is dropped and the load starts
            // from the first read. This run ends here and leaves `opening` to the new one.
            loadNow();
            co_return;
        }
        if (hostOrFormatFailure(failure))
            m_backend->reportFailure(failure, core::DiagnosticStage::pinLoad);
        showError(failure, core::DiagnosticStage::pinLoad);
    }
    m_view.opening = false;
    emit changed();
    if (skipNext)
        co_await skipNow();
}

void PinGateModel::submitCompleted()
{
    // Taken once, so the controls and the length come from the same reading of the clock.
    const PinGateScreen shown = screen();
    if (m_busy || shown.controls != PinGateControls::Pad || m_pin.size() != shown.pinLength)
        return;
    // Asked beside the legacy PIN, the account PIN sends both once its four digits are in,
    // whichever of the two is completed last.
    if (accountPinAsked() && !PinCrypto::valid(m_accountPin.toStdString()))
        return;
    submit();
}

// The default for a backend without legacy steps, as are the three below. The unreachable
// `co_return` makes the function a coroutine, so the exception is kept in the task and comes out
// at `co_await`.
QCoro::Task<void> PinGateBackend::confirmLegacyPin(std::string, std::optional<std::string>)
{
    throw PinProtocolFailure("migrationRequired", "Обновите состояние защиты устройства.");
    co_return;
}

QCoro::Task<void> PinGateBackend::completeMigration(std::string)
{
    throw PinProtocolFailure("migrationRequired", "Обновите состояние защиты устройства.");
    co_return;
}

QCoro::Task<void> PinGateBackend::removeMigrationPin()
{
    throw PinProtocolFailure("migrationRequired", "Обновите состояние защиты устройства.");
    co_return;
}

QCoro::Task<void> PinGateBackend::setUpLegacyFirstPin(std::string)
{
    throw PinProtocolFailure("migrationRequired", "Обновите состояние защиты устройства.");
    co_return;
}

// False on the migration form, which is reached only after the legacy PIN, and the account PIN if
// asked, were confirmed.
bool PinGateModel::accountPinAsked() const
{
    return m_view.status && m_view.status->accountPinChanged && !m_view.migrationForm
        && m_view.protocol && m_view.protocol->migrationRequired;
}

void PinGateModel::setAccountPin(const QString &pin)
{
    if (pin == m_accountPin)
        return;
    m_accountPin = pin;
    emit changed();
    // Unlike `setPin`, this setter tries the submit itself, which covers the case where the
    // account PIN is completed last.
    submitCompleted();
}

// `submit` has checked that the status exists. The first broken rule gives the message: without a
// legacy PIN, "123456" repeated as "123457" passes the length check and stops at the mismatch.
void PinGateModel::submitLegacy()
{
    const bool configured = m_view.status->configured;
    QString message;
    if (configured && !PinCrypto::valid(m_pin.toStdString()))
        message = QStringLiteral("Введите ровно четыре цифры.");
    else if (!configured && !sixDigits(m_pin))
        message = QStringLiteral("Введите ровно шесть цифр.");
    else if (!configured && m_pin != m_repeatPin)
        message = QStringLiteral("Коды не совпадают.");
    else if (accountPinAsked() && !PinCrypto::valid(m_accountPin.toStdString()))
        message = QStringLiteral("Введите текущий PIN аккаунта: четыре цифры.");
    if (!message.isEmpty()) {
        m_errorText = message;
        emit changed();
        return;
    }
    std::optional<QString> account;
    if (accountPinAsked())
        account = m_accountPin;
    legacyNow(m_pin, account, !configured);
}

// The codes are taken by value, because `cancelAttempt` can clear the fields while the backend is
// awaited.
QCoro::Task<void> PinGateModel::legacyNow(
    QString pin, std::optional<QString> accountPin, bool firstPin)
{
    QPointer guard(this);
    const std::uint64_t generation = m_generation;
    m_busy = true;
    m_errorText.clear();
    emit changed();
    std::exception_ptr failure;
    try {
        if (firstPin) {
            co_await m_backend->setUpLegacyFirstPin(pin.toStdString());
        } else {
            std::optional<std::string> account;
            if (accountPin)
                account = accountPin->toStdString();
            co_await m_backend->confirmLegacyPin(pin.toStdString(), account);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!guard || !current(generation))
        co_return;
    if (!failure) {
        m_pin.clear();
        m_repeatPin.clear();
        m_accountPin.clear();
        // A confirmed legacy PIN leads on to the migration form; a first PIN has nothing left to
        // migrate.
        m_view.migrationForm = !firstPin;
        m_busy = false;
        emit changed();
        co_return;
    }
    if (!firstPin) {
        // A refused legacy PIN: a fresh pad and a fresh status (lock time, account PIN).
        m_pin.clear();
        co_await loadNow();
        if (!guard || !current(generation))
            co_return;
    }
    // Has to follow the reload, which clears `m_errorText` when it starts. A failed first PIN
    // skips the reload and keeps both fields.
    showError(failure, core::DiagnosticStage::pinUnlock);
    m_busy = false;
    emit changed();
}

// Shares the form with `removeMigrationPin`, and the backend's state keeps the two apart: a held
// removal blocks a new PIN, a started configuration blocks the removal. The choice already begun
// can still be repeated.
void PinGateModel::completeMigration(const QString &newPin, const QString &repeatPin)
{
    if (m_busy || !m_view.migrationForm || removalHeld())
        return;
    if (!sixDigits(newPin) || newPin != repeatPin) {
        m_errorText = QStringLiteral("Введите шесть цифр и повторите тот же PIN.");
        emit changed();
        return;
    }
    migrationNow(newPin);
}

void PinGateModel::removeMigrationPin()
{
    if (m_busy || !m_view.migrationForm || configurationStarted())
        return;
    // No new PIN means removal in `migrationNow`.
    migrationNow(std::nullopt);
}

QCoro::Task<void> PinGateModel::migrationNow(std::optional<QString> newPin)
{
    QPointer guard(this);
    const std::uint64_t generation = m_generation;
    m_busy = true;
    m_errorText.clear();
    emit changed();
    std::exception_ptr failure;
    try {
        if (newPin)
            co_await m_backend->completeMigration(newPin->toStdString());
        else
            co_await m_backend->removeMigrationPin();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!guard || !current(generation))
        co_return;
    if (!failure)
        m_view.migrationForm = false;
    else
        showError(failure, core::DiagnosticStage::pinConfiguration); // kept for a retry
    m_busy = false;
    emit changed();
}

// Routes by the loaded status: legacy devices first, then the first PIN of a fresh device, then
// the unlock. Without a status it does nothing, and the later steps rely on that when they
// dereference it.
void PinGateModel::submit()
{
    if (m_busy || !m_view.status)
        return;
    if (!m_view.protocol || m_view.protocol->migrationRequired) {
        submitLegacy();
        return;
    }
    if (!m_view.status->configured) {
        if (!pinGateFreshDevice(*m_view.protocol))
            return;
        if (!sixDigits(m_pin))
            m_errorText = QStringLiteral("Введите ровно шесть цифр.");
        else if (m_pin != m_repeatPin)
            m_errorText = QStringLiteral("Коды не совпадают.");
        else {
            firstPinNow(m_pin);
            return;
        }
        // The errors above are typing errors, so a logout offer from an earlier server refusal
        // must go.
        m_offerLogout = false;
        emit changed();
        return;
    }
    if (!sixDigits(m_pin))
        return;
    unlockNow(m_pin);
}

QCoro::Task<void> PinGateModel::firstPinNow(QString pin)
{
    QPointer guard(this);
    const std::uint64_t generation = m_generation;
    // `submit` has ruled out an empty protocol. The revision is that of the status on which the
    // PIN was entered.
    const std::int64_t revision = m_view.protocol->revision;
    m_busy = true;
    m_errorText.clear();
    emit changed();
    std::exception_ptr failure;
    try {
        co_await m_backend->setUpFirstPin(pin.toStdString(), revision);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!guard || !current(generation))
        co_return;
    if (!failure) {
        m_pin.clear();
        m_repeatPin.clear();
    } else {
        // Both fields stay, so that "Сохранить" can finish the same set-up.
        showError(failure, core::DiagnosticStage::pinConfiguration);
    }
    m_busy = false;
    emit changed();
}

QCoro::Task<void> PinGateModel::unlockNow(QString pin)
{
    QPointer guard(this);
    const std::uint64_t generation = m_generation;
    const std::int64_t revision = m_view.protocol->revision;
    m_busy = true;
    m_errorText.clear();
    emit changed();
    std::exception_ptr failure;
    try {
        co_await m_backend->unlock(pin.toStdString(), revision);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!guard || !current(generation))
        co_return; // the backend closes a grant that arrives late
    if (!failure) {
        // Success does not open the gate here: `m_view.unlocked` changes only through
        // `setUnlocked`.
        m_pin.clear();
        m_busy = false;
        emit changed();
        co_return;
    }
    const std::string code = codeOf(failure);
    // The same digits can be sent again after these two.
    if (code != "offline" && code != "pendingConflict")
        m_pin.clear();
    // After these refusals the status on screen may be outdated, so it is read again before the
    // message appears. "pinInvalid" clears the digits, reloads and shows its text; "offline" keeps
    // them and shows its text at once.
    if (code == "pinInvalid" || code == "pinLocked" || code == "revisionConflict"
        || code == "attemptUnavailable") {
        co_await loadNow();
        if (!guard || !current(generation))
            co_return;
    }
    showError(failure, core::DiagnosticStage::pinUnlock);
    m_busy = false;
    emit changed();
}

QCoro::Task<void> PinGateModel::skipNow()
{
    if (m_busy)
        co_return;
    QPointer guard(this);
    const std::uint64_t generation = m_generation;
    m_busy = true;
    m_errorText.clear();
    emit changed();
    std::exception_ptr failure;
    try {
        const bool fresh = m_view.protocol && pinGateFreshDevice(*m_view.protocol);
        // The 0 never reaches the backend, because a missing protocol throws just below.
        const std::int64_t revision = m_view.protocol ? m_view.protocol->revision : 0;
        // Going without a PIN is open to a fresh device and to one that needs migration, and only
        // while no PIN is configured. Throwing inside the `try` sends the refusal through the same
        // error path as the backend's failures.
        if (!m_view.protocol || (!m_view.protocol->migrationRequired && !fresh)
            || (m_view.status && m_view.status->configured))
            throw PinProtocolFailure("migrationRequired", "Обновите состояние защиты устройства.");
        if (fresh)
            co_await m_backend->declineFirstPin(revision);
        else
            co_await m_backend->skip();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!guard || !current(generation))
        co_return;
    if (failure) {
        showError(failure, core::DiagnosticStage::pinConfiguration);
    } else {
        m_pin.clear();
        m_repeatPin.clear();
    }
    m_busy = false;
    emit changed();
}

// Sets the text and the logout offer but does not emit; callers emit `changed` once their other
// state is settled.
void PinGateModel::showError(std::exception_ptr failure, core::DiagnosticStage stage)
{
    m_offerLogout = false;
    try {
        std::rethrow_exception(failure);
    } catch (const PinProtocolFailure &protocol) {
        // Reported in addition to being shown: the message still reaches the screen below.
        if (protocol.code() == "invalidResponse")
            m_backend->reportInvalidResponse(stage);
        m_errorText = QString::fromStdString(protocol.message());
        m_offerLogout = protocol.code() == "unauthorized" || protocol.code() == "deviceRevoked";
    } catch (const PinFailure &shown) {
        m_errorText = QString::fromStdString(shown.message());
    } catch (const history::HistoryFailure &shown) {
        m_errorText = QString::fromStdString(shown.message());
    } catch (...) {
        // Other failures' texts (a format error's detail, a keychain's) are not for this screen.
        m_errorText = QString::fromUtf8(kFallback);
    }
}

} // namespace pin
