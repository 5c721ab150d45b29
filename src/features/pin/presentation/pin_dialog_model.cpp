/*
 * Checks the codes typed into a PIN dialog, turns them into secret bytes and hands them to the
 * backend for a change, a set-up, a removal or a panic PIN. Saving validates synchronously and
 * then starts one coroutine, which reports its outcome through signals. The busy flag keeps a
 * second save out while one runs, and the closed flag silences a run that outlives the dialog.
 */
#include "features/pin/presentation/pin_dialog_model.h"

#include "core/session/pin_protocol_failure.h"

#include <QPointer>
#include <algorithm>
#include <array>

namespace pin {

namespace {

using core::session::PinProtocolFailure;

// Accepts ASCII digits only. Other Unicode digits must fail here because the conversion below
// keeps just seven bits: U+0661 would become 0x61, the letter a.
bool sixDigits(const QString &text)
{
    return text.size() == 6
        && std::all_of(text.begin(), text.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
}

// Only checked six-digit codes arrive here; the one plain copy lives on the stack and is
// overwritten before it goes.
core::SecretBytes bytesOf(const QString &text)
{
    std::array<char, 6> plain {};
    // Bounds the copy by the buffer, so longer text could not write past its six characters.
    const auto size = std::min<std::size_t>(static_cast<std::size_t>(text.size()), plain.size());
    for (std::size_t i = 0; i < size; ++i)
        plain[i] = static_cast<char>(text.at(static_cast<qsizetype>(i)).unicode() & 0x7f);
    auto bytes = core::SecretBytes::fromText(std::string_view(plain.data(), size));
    // Writing through a volatile pointer keeps the compiler from dropping the zeroing as a dead
    // store, since the array is not read again.
    volatile char *wipe = plain.data();
    for (std::size_t i = 0; i < plain.size(); ++i)
        wipe[i] = 0;
    return bytes;
}

} // namespace

PinDialogModel::PinDialogModel(
    Mode mode, std::shared_ptr<PinDialogBackend> backend, QObject *parent)
    : QObject(parent)
    , m_mode(mode)
    , m_backend(std::move(backend))
{ }

PinDialogModel::~PinDialogModel()
{
    close();
}

QString PinDialogModel::title() const
{
    switch (m_mode) {
    case Change:
        return QStringLiteral("Изменить PIN");
    case Setup:
        return QStringLiteral("Установить PIN этого устройства");
    case Remove:
        return QStringLiteral("Отключение PIN");
    case PanicConfigure:
        return QStringLiteral("Настроить паник-PIN");
    case PanicDisable:
        return QStringLiteral("Отключить паник-PIN");
    }
    // Reached only by a value outside the enumeration. Leaving out a default case lets the
    // compiler warn when a new mode lacks its text.
    return {};
}

QString PinDialogModel::explanation() const
{
    switch (m_mode) {
    case Change:
        return QStringLiteral("Выберите новый шестизначный PIN.");
    case Setup:
        return QStringLiteral("Выберите шестизначный PIN.");
    case Remove:
        return QStringLiteral("Обычный PIN и паник-код будут отключены на этом устройстве.");
    case PanicConfigure:
        return QStringLiteral("Паник-PIN должен отличаться от обычного PIN.");
    case PanicDisable:
        return QStringLiteral("Введите обычный PIN, чтобы отключить паник-PIN.");
    }
    return {};
}

QString PinDialogModel::currentLabel() const
{
    return m_mode == PanicConfigure || m_mode == PanicDisable
        ? QStringLiteral("Обычный PIN")
        : QStringLiteral("Текущий обычный PIN");
}

QString PinDialogModel::mainLabel() const
{
    if (m_mode == PanicDisable)
        return QStringLiteral("Отключить");
    if (m_mode == Remove)
        return QStringLiteral("Отключить PIN");
    return QStringLiteral("Сохранить");
}

void PinDialogModel::fail(const QString &text)
{
    m_errorText = text;
    emit changed();
}

void PinDialogModel::save(const QString &current, const QString &next, const QString &nextRepeat,
    const QString &panic, const QString &panicRepeat)
{
    // A repeated press during a run is ignored without an error, and so is one after closing.
    if (m_busy || m_closed)
        return;
    // Repeats are compared, never checked for six digits on their own.
    if ((showCurrent() && !sixDigits(current)) || (showNew() && !sixDigits(next))
        || (showPanic() && !sixDigits(panic))) {
        fail(QStringLiteral("Введите шесть цифр в каждом поле кода."));
        return;
    }
    // The first entry has already passed the digit check, so equality alone proves the repeat is
    // six digits as well.
    if ((showNew() && nextRepeat != next) || (showPanic() && panicRepeat != panic)) {
        fail(QStringLiteral("Повторные коды не совпадают."));
        return;
    }
    if (showPanic() && panic == current) {
        fail(QStringLiteral("Обычный PIN и паник-PIN должны различаться."));
        return;
    }
    // The typed codes are not kept while confirmation is asked for; they have to be passed in
    // again by another save once it is given.
    if (m_mode == Change && !m_confirmed) {
        emit confirmationRequested();
        return;
    }
    // What each mode asks of the change: a device without PIN proves nothing, the panic modes
    // register the unchanged normal PIN again.
    core::SecretBytes proof = bytesOf(m_mode == Setup ? next : current);
    // Changing 111111 to 222222 gives 111111 as proof and 222222 as the normal PIN; a set-up with
    // 222222 gives 222222 for both. Without a new-code field the current code fills both.
    core::SecretBytes normal = bytesOf(showNew() ? next : current);
    std::optional<core::SecretBytes> panicPin;
    if (showPanic())
        panicPin = bytesOf(panic);
    // The returned task is dropped: a QCoro coroutine starts at once and goes on without it, so
    // the run has to catch and report its own failures.
    run(std::move(proof), std::move(normal), std::move(panicPin));
}

QCoro::Task<void> PinDialogModel::run(
    core::SecretBytes current, core::SecretBytes next, std::optional<core::SecretBytes> panic)
{
    // The model may be destroyed during any await. The guard then turns null, and it has to be
    // tested before any member is touched.
    QPointer guard(this);
    // An own reference keeps the backend alive until the coroutine ends, even if the model goes
    // first.
    const auto backend = m_backend;
    m_busy = true;
    m_errorText.clear();
    emit changed();
    std::exception_ptr failure;
    try {
        // Checked inside the try block, so a session that does not fit ends in the same error
        // display as a failed request.
        if (!backend->sessionFits(m_mode == Setup))
            throw PinProtocolFailure("sessionExpired", "Повторите вход в защищённое устройство.");
        if (m_mode == PanicConfigure && !m_panicReady) {
            co_await backend->preparePanic(current.copy());
            if (!guard || m_closed)
                throw PinProtocolFailure("cancelled", "Настройка отменена.");
            // Remembered across tries: if the change below fails, the next save skips the
            // preparation and goes straight to the change.
            m_panicReady = true;
        }
        m_started = true;
        if (m_mode == Remove)
            co_await backend->remove(current.copy());
        else
            co_await backend->change(current.copy(), next.copy(), std::move(panic));
    } catch (...) {
        // Kept for later because the codes must be cleared and the guard tested before anything is
        // reported.
        failure = std::current_exception();
    }
    current.clear();
    next.clear();
    // After closing or destruction nothing is emitted and the failure is not passed on; the
    // secrets have already been cleared.
    if (!guard || m_closed)
        co_return;
    m_busy = false;
    if (!failure) {
        emit changed();
        emit finished(true);
        co_return;
    }
    // The backend receives every failure, whatever its type; the rethrow below only chooses the
    // text shown.
    backend->report(failure);
    try {
        std::rethrow_exception(failure);
    } catch (const PinProtocolFailure &protocol) {
        m_errorText = QString::fromStdString(protocol.message());
    } catch (...) {
        m_errorText = QStringLiteral("Не удалось сменить PIN. Повторите попытку теми же кодами.");
    }
    emit changed();
}

// Also called by the destructor, so the flag makes sure the backend is closed just once. A run
// still waiting sees the flag when it resumes and ends quietly.
void PinDialogModel::close()
{
    if (m_closed)
        return;
    m_closed = true;
    if (m_backend)
        m_backend->close();
}

} // namespace pin
