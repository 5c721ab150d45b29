#pragma once

#include "features/accounts/domain/device_secret.h"

#include <string>

namespace devices {

// The new device's credential, made once per link attempt: the secret becomes the stored
// account's device secret; the server only ever sees its SHA-256.
struct NewDeviceIdentity
{
    accounts::DeviceSecret deviceSecret;
    std::string secretHash; // standard Base64 of SHA-256 over the secret's 32 raw bytes

    static NewDeviceIdentity create();
};

} // namespace devices
