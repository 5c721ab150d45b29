#pragma once

// What the devices screen needs of the rest of the program: the account's device list as its
// holder yields it, the revocation and the log-out. The app fills it; tests hand in fakes.

#include "api/model/devices.h"

#include <functional>
#include <qcoro/qcorotask.h>
#include <string>
#include <vector>

namespace devices {

struct DevicesScreenPort
{
    // The list in the server's order; its failure thrown.
    std::function<QCoro::Task<std::vector<api::DeviceItem>>()> load;
    // Calls `changed` whenever the list holder is reset; the result ends the watch.
    std::function<std::function<void()>(std::function<void()> changed)> watch;
    // Resets the list holder, which loads the list again.
    std::function<void()> reload;
    std::function<bool()> accountActive;
    // Revokes the device on the server; a refusal is a FormatError, a lost request the HTTP
    // client's failure.
    std::function<QCoro::Task<void>(std::string deviceId)> revoke;
    // The account's ordinary log-out, after this device was revoked.
    std::function<QCoro::Task<void>()> logout;
};

} // namespace devices
