#pragma once

// The PIN gate's two pure choices: what the load step does with the statuses it read, and what
// the lock screen shows for the gate's view state. Kept apart from the gate so that every
// combination can be checked in a table.

#include "features/pin/data/pin_protocol_types.h"

#include <QString>
#include <cstdint>
#include <optional>

namespace pin {

// The status the lock screen is about: a configured PIN to enter, or a first PIN to choose.
// Only a configured legacy status can say that the account PIN changed on another device.
struct PinGateStatus
{
    bool configured = false;
    std::optional<core::UtcTime> lockedUntil;
    bool accountPinChanged = false;

    bool operator==(const PinGateStatus &) const = default;
};

enum class PinGateStart {
    AskProtocolPin, // the six-digit PIN on the pad
    OpenUnprotected, // a device without PIN opens without asking
    AskLegacyPin, // the four-digit legacy PIN, then the move to six digits
    OfferFirstPin, // choose a six-digit PIN or decline
    Skip, // declined before: decline again without asking
};

// `legacy` is read only when the server says migration is required, and `offerDismissed` only
// when there is no legacy PIN either (or the device is fresh); the load step asks for them in
// that order.
struct PinGateStartInputs
{
    PinProtocolStatus protocol;
    std::optional<PinGateStatus> legacy;
    bool offerDismissed = false;
};

bool pinGateNeedsLegacyStatus(const PinProtocolStatus &protocol);
// Neither a PIN nor a record without PIN yet (server revision 0): the first PIN is offered.
bool pinGateFreshDevice(const PinProtocolStatus &protocol);
PinGateStart choosePinGateStart(const PinGateStartInputs &inputs);
// The status the screen keeps after the decision; none when nothing is asked.
std::optional<PinGateStatus> pinGateStatusFor(PinGateStart start, const PinGateStartInputs &inputs);

enum class PinGateControls {
    Unlocked, // the application shows
    Locking, // a full-window busy indicator
    MigrationForm, // the new six-digit PIN after a confirmed legacy PIN
    Opening, // a busy indicator under "Открываем переписку…"
    Retry, // the load failed: "Повторить"
    Pad, // the PIN pad
    FirstPin, // "PIN", "Повторите PIN", "Не сейчас", "Сохранить"
};

struct PinGateView
{
    bool unlocked = false;
    bool locking = false;
    bool opening = true;
    bool migrationForm = false;
    std::optional<PinGateStatus> status;
    std::optional<PinProtocolStatus> protocol;

    bool operator==(const PinGateView &) const = default;
};

struct PinGateScreen
{
    PinGateControls controls = PinGateControls::Opening;
    QString title;
    QString hint; // under the title; empty when none
    bool lockedOutNote = false;
    // While locked out: the note naming the local time entry opens again, and the ms until then.
    QString lockedOutText;
    std::int64_t lockedOutMs = 0;
    int pinLength = 6;
    bool padlockIcon = false; // a padlock, else a chat bubble

    bool operator==(const PinGateScreen &) const = default;
};

// Four digits while the server still wants the legacy PIN moved (or has not answered yet).
int pinGateExpectedLength(const std::optional<PinProtocolStatus> &protocol);
PinGateScreen pinGateScreen(const PinGateView &view, core::UtcTime now);

} // namespace pin
