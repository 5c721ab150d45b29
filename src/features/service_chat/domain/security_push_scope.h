#pragma once

// The scope the server puts into security pushes as "securityScope", so that a device acts only
// on pushes meant for it.

#include <QVariantMap>
#include <string>

namespace service_chat {

struct SecurityPushScope
{
    // Empty when the device secret is not canonical Base64: such a secret matches no push.
    static std::string forDevice(const std::string &accountId, const std::string &deviceSecret);
    static bool matches(
        const QVariantMap &data, const std::string &accountId, const std::string &deviceSecret);
};

// The strict textual UUID: version 1 to 8 with the variant bits 10, or the nil or max UUID.
bool isStrictUuid(const std::string &text);

} // namespace service_chat
