/*
 * Decides how the gate starts and what it shows, with plain functions that keep no state and take
 * the current time as an argument. choosePinGateStart() picks a start from the server's status,
 * the legacy status and the dismissed mark, and pinGateStatusFor() gives the status that goes with
 * it. pinGateScreen() then turns the gate's view into titles, controls and the lock-out note.
 */
#include "features/pin/presentation/pin_gate_state.h"

#include <QDateTime>
#include <QLocale>

namespace pin {

// Only in this case does choosePinGateStart() look at the legacy status.
bool pinGateNeedsLegacyStatus(const PinProtocolStatus &protocol)
{
    return protocol.migrationRequired;
}

bool pinGateFreshDevice(const PinProtocolStatus &protocol)
{
    // Revision 0 separates a new device from one whose PIN is gone: not configured at revision 3
    // is not fresh, and the gate opens it without PIN.
    return !protocol.migrationRequired && !protocol.configured && protocol.revision == 0;
}

PinGateStart choosePinGateStart(const PinGateStartInputs &inputs)
{
    // Tested first because migration outranks configured: a device that needs it is never asked
    // for the protocol PIN.
    if (!inputs.protocol.migrationRequired) {
        if (inputs.protocol.configured)
            return PinGateStart::AskProtocolPin;
        // A device that never had a PIN configuration has no record to open without PIN: its
        // owner chooses a first PIN or declines one.
        if (pinGateFreshDevice(inputs.protocol))
            return inputs.offerDismissed ? PinGateStart::Skip : PinGateStart::OfferFirstPin;
        return PinGateStart::OpenUnprotected;
    }
    // A legacy device whose legacy status could not be read asks for nothing it cannot check.
    if (inputs.legacy && inputs.legacy->configured)
        return PinGateStart::AskLegacyPin;
    return inputs.offerDismissed ? PinGateStart::Skip : PinGateStart::OfferFirstPin;
}

std::optional<PinGateStatus> pinGateStatusFor(PinGateStart start, const PinGateStartInputs &inputs)
{
    switch (start) {
    case PinGateStart::AskProtocolPin:
        // The server's lock-out time; no salt and no account-PIN change on this path.
        return PinGateStatus {true, inputs.protocol.lockedUntil, false};
    case PinGateStart::AskLegacyPin:
        return inputs.legacy;
    case PinGateStart::OfferFirstPin:
        return inputs.legacy ? inputs.legacy : PinGateStatus {};
    case PinGateStart::OpenUnprotected:
    case PinGateStart::Skip:
        // Neither start has a status to show. pinGateScreen() offers a retry when it gets none and
        // nothing is opening.
        break;
    }
    return std::nullopt;
}

namespace {

std::int64_t millisecondsOf(core::UtcTime time)
{
    // Integer division drops the remainder: 1999 microseconds become 1 millisecond.
    return time.microsecondsSinceEpoch() / 1000;
}

// The local time entry opens again; the date too when that is not today.
QString lockedOutText(core::UtcTime until, core::UtcTime now)
{
    const QLocale russian(QLocale::Russian);
    const QDateTime end = QDateTime::fromMSecsSinceEpoch(millisecondsOf(until)).toLocalTime();
    const QDateTime today = QDateTime::fromMSecsSinceEpoch(millisecondsOf(now)).toLocalTime();
    // Compares local calendar days, not the time left: at 23:55 a lock-out until 00:10 already
    // shows the date.
    const QString when = end.date() == today.date()
        ? russian.toString(end.time(), QStringLiteral("HH:mm"))
        : russian.toString(end, QStringLiteral("d MMMM, HH:mm"));
    return QStringLiteral("После неверных попыток ввод PIN заблокирован до %1.").arg(when);
}

} // namespace

int pinGateExpectedLength(const std::optional<PinProtocolStatus> &protocol)
{
    // The condition covers both tests, as || binds tighter than ?:. An unknown protocol counts as
    // legacy and gives 4.
    return !protocol || protocol->migrationRequired ? 4 : 6;
}

// The order of the tests is the priority: locking, unlocked, migration form, opening, then the
// status.
PinGateScreen pinGateScreen(const PinGateView &view, core::UtcTime now)
{
    PinGateScreen screen;
    // Set before the early returns, so the locking and unlocked screens carry it too.
    screen.pinLength = pinGateExpectedLength(view.protocol);
    if (view.locking) {
        screen.controls = PinGateControls::Locking;
        return screen;
    }
    if (view.unlocked) {
        screen.controls = PinGateControls::Unlocked;
        return screen;
    }
    screen.padlockIcon = !view.opening && view.status;
    if (view.migrationForm) {
        screen.title = QStringLiteral("Обновите PIN");
        screen.controls = PinGateControls::MigrationForm;
    } else if (view.opening) {
        screen.title = QStringLiteral("Открываем переписку…");
        screen.controls = PinGateControls::Opening;
    } else if (!view.status) {
        screen.title = QStringLiteral("Не удалось открыть переписку");
        screen.controls = PinGateControls::Retry;
    } else if (view.status->configured) {
        screen.title = QStringLiteral("Введите PIN");
        screen.controls = PinGateControls::Pad;
    } else {
        screen.title = QStringLiteral("Установите основной PIN");
        screen.controls = PinGateControls::FirstPin;
    }
    // Separate from the chain above, so the hint depends on the status alone and also appears
    // while opening.
    if (view.status && !view.status->configured)
        screen.hint
            = QStringLiteral("Выберите шестизначный PIN. Его можно установить позже в настройках.");
    // Strictly later: at the very moment the lock-out ends, the note is gone.
    screen.lockedOutNote
        = view.status && view.status->lockedUntil && *view.status->lockedUntil > now;
    if (screen.lockedOutNote) {
        screen.lockedOutText = lockedOutText(*view.status->lockedUntil, now);
        // Each time is cut to milliseconds before subtracting: 65000000 and 5000500 microseconds
        // give 65000 - 5000 = 60000.
        screen.lockedOutMs = millisecondsOf(*view.status->lockedUntil) - millisecondsOf(now);
    }
    return screen;
}

} // namespace pin
