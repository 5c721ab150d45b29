#pragma once

#include "core/network/http_types.h"
#include "core/state/provider.h"

namespace core::state {
class Container;
}

namespace accounts {

// Whether a failed request says this device was revoked: status 401 with a JSON object body
// whose "code" is "deviceRevoked".
bool isDeviceRevokedAnswer(const core::HttpFailure &failure);

// Runs the revocation clean-up (AccountController::deviceRevoked) as its own task on the next
// turn of the main loop. For anything that learns of the revocation outside the shared client,
// such as the event connection. Repeats while one runs are ignored by the controller.
void scheduleDeviceRevoked(core::state::Container &container);

// While watched, the shared HTTP client carries an error interceptor that schedules the
// revocation clean-up; the failure still reaches its caller unchanged. A new client gets a new
// interceptor and the old one loses its own.
struct DeviceRevocationObserver
{
};
extern const core::state::Provider<DeviceRevocationObserver> deviceRevocationObserverProvider;

} // namespace accounts
