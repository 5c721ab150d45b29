#pragma once

// What this device's protection dialog needs of a running enrollment: the server's PIN state,
// the two ways to finish, and the cancel. The access a finish gives stays with the enrollment's
// owner; the dialog only learns whether it got one.

#include "features/pin/data/pin_protocol_types.h"

#include <functional>
#include <qcoro/qcorotask.h>
#include <string>

namespace devices {

struct PinSetupPort
{
    std::function<QCoro::Task<pin::PinProtocolStatus>()> status;
    // A PIN configuration was started in this enrollment.
    std::function<bool()> pinStarted;
    std::function<bool()> pendingUnprotected;
    // True when a current access was kept; PinProtocolFailure and others thrown.
    std::function<QCoro::Task<bool>(std::string pin)> withPin;
    std::function<QCoro::Task<bool>()> withoutPin;
    std::function<void()> cancel;
};

} // namespace devices
