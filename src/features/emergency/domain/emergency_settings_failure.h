#pragma once

#include "core/failure/failure.h"

#include <cstdint>
#include <string>

namespace emergency {

// A failure of the alert settings client or workflow. The flags say what the workflow does with
// its pending write: the server's refusals (authority, conflict, contact, key) drop it; a lost
// connection or an unconfirmed answer keeps it for a retry.
class EmergencySettingsFailure : public core::Failure
{
public:
    static constexpr std::uint32_t kNetwork = 1;
    static constexpr std::uint32_t kAuthorityRequired = 2;
    static constexpr std::uint32_t kRevisionConflict = 4;
    static constexpr std::uint32_t kContactUnavailable = 8;
    static constexpr std::uint32_t kKeyUnavailable = 16;

    explicit EmergencySettingsFailure(std::string message, std::uint32_t flags = 0)
        : core::Failure(std::move(message), "emergencySettings", flags)
    { }
    bool network() const { return hasFlag(kNetwork); }
    bool authorityRequired() const { return hasFlag(kAuthorityRequired); }
    bool revisionConflict() const { return hasFlag(kRevisionConflict); }
    bool contactUnavailable() const { return hasFlag(kContactUnavailable); }
    bool keyUnavailable() const { return hasFlag(kKeyUnavailable); }
    // One of the server's refusals of a write, after which re-sending it is pointless.
    bool refusal() const
    {
        return (flags()
                   & (kAuthorityRequired | kRevisionConflict | kContactUnavailable
                       | kKeyUnavailable))
            != 0;
    }
};

} // namespace emergency
