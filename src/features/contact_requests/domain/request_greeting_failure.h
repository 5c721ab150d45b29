#pragma once

#include "core/failure/failure.h"

namespace contact_requests {

// The failure of the greeting crypto and of the request-key store. `lostKey` is set only when
// the account's published key is missing on this device.
class RequestGreetingFailure : public core::Failure
{
public:
    static constexpr std::uint32_t kLostKey = 1;

    explicit RequestGreetingFailure(std::string message, bool lostKey = false)
        : core::Failure(std::move(message), "requestGreeting", lostKey ? kLostKey : 0)
    { }
    bool lostKey() const { return hasFlag(kLostKey); }
};

} // namespace contact_requests
