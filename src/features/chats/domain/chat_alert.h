#pragma once

// An opened emergency alert as the chats show it: in the sender's chat line and timeline. The
// alert area opens and keeps alerts; the chats only read what it hands over.

#include "core/time/utc_time.h"

#include <string>

namespace chats {

struct ChatAlert
{
    std::string id;
    std::string sender;
    core::UtcTime acceptedAt;
    core::UtcTime receivedAt;
    // The sender's text for this recipient: outside text, drawn as plain text only.
    std::string instruction;

    // The earlier of the two: a sender's clock cannot push an alert ahead of its receipt.
    core::UtcTime time() const { return acceptedAt < receivedAt ? acceptedAt : receivedAt; }
    bool operator==(const ChatAlert &) const = default;
};

} // namespace chats
