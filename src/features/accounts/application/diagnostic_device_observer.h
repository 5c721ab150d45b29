#pragma once

#include "core/state/provider.h"

#include <optional>
#include <string>

namespace accounts {

struct AccountState;

// The device secret diagnostics may bind their installation to: that of a registered account
// with no log-out pending; none otherwise (pending, logging out, revoked, logged out).
std::optional<std::string> diagnosticDeviceSecret(const AccountState *state);

// While watched, hands diagnostics the device secret above at once and whenever it changes,
// and none when it goes.
struct DiagnosticDeviceObserver
{
};
extern const core::state::Provider<DiagnosticDeviceObserver> diagnosticDeviceObserverProvider;

} // namespace accounts
