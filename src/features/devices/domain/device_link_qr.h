#pragma once

#include <string>
#include <string_view>

namespace devices {

// What one device shows and the other scans: "vesk-link:v2:<link id>:<public key>:<secret>".
// Standard Base64 holds no colon, so the five parts are unambiguous. Parsing checks only the
// shape; each part is checked by its own rule when it is first used.
struct DeviceLinkQr
{
    std::string linkId;
    std::string publicKey; // of the device that shows the code
    std::string secret;

    bool operator==(const DeviceLinkQr &) const = default;

    // DeviceLinkFailure "Это не QR-код подключения Vesk." for anything but five parts with the
    // right prefix and three non-empty values.
    static DeviceLinkQr parse(std::string_view text);
    std::string value() const;
};

} // namespace devices
