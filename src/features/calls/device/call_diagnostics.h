#pragma once

// Group-call roster faults reach the anonymous diagnostics as a code and a stage only: the
// failure's message never leaves the device.

#include "core/diagnostics/client_diagnostics.h"

#include <exception>
#include <qcoro/qcorotask.h>

namespace calls {

// Reports a CallFailure that carries a device-roster reason; anything else reports nothing and
// completes at once.
QCoro::Task<> reportGroupCallFailure(
    core::ClientDiagnostics &diagnostics, std::exception_ptr failure);

} // namespace calls
