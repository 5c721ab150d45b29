#pragma once

#include "features/emergency/domain/emergency_statements.h"

#include <nlohmann/json.hpp>
#include <string>

namespace emergency {

// The chat message frame of kind "emergency-identity" that carries a declaration to a peer.
class EmergencyDeclarationFrame
{
public:
    // Decodes its own output, so a declaration outside the frame's bounds is never sent.
    static nlohmann::json encode(const EmergencyIdentityDeclaration &declaration);
    // Structure only; the signature is judged when the declaration is pinned. Throws
    // EmergencyFormatError "Неверная аварийная декларация." (or the identifier message), also for
    // a frame that declares another account than its sender's.
    static EmergencyIdentityDeclaration decode(
        const nlohmann::json &frame, const std::string &expectedSenderId);
};

} // namespace emergency
