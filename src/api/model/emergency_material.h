// The alert material every device-PIN finish request carries: one encrypted packet per alert
// recipient, the manifest naming them and the sending device's signature over it. A normal
// unlock sends the empty material (empty texts, no packets), never none.
#pragma once

#include "api/model/field.h"

#include <cstdint>
#include <string>
#include <vector>

namespace api {

struct EmergencyPacket
{
    std::string recipientId;
    std::int64_t keyVersion = 0;
    std::int64_t signalType = 0; // 3: a pre-key message
    std::string ciphertext; // Base64 of the serialized message, at most 65536 bytes

    bool operator==(const EmergencyPacket &) const = default;
    static constexpr std::string_view kName = "EmergencyPacket";
    static constexpr auto kFields = std::tuple {
        field<&EmergencyPacket::recipientId>("recipientId", Required),
        field<&EmergencyPacket::keyVersion>("keyVersion", Required),
        field<&EmergencyPacket::signalType>("signalType", Required),
        field<&EmergencyPacket::ciphertext>("ciphertext", Required),
    };
};

struct EmergencyMaterial
{
    std::string manifest; // Base64 of the manifest bytes; empty in the empty material
    std::string signature; // Base64 of the 64-byte signature; empty in the empty material
    std::vector<EmergencyPacket> packets; // in the manifest's target order; at most 500

    bool operator==(const EmergencyMaterial &) const = default;
    static constexpr std::string_view kName = "EmergencyMaterial";
    static constexpr auto kFields = std::tuple {
        field<&EmergencyMaterial::manifest>("manifest", Required),
        field<&EmergencyMaterial::signature>("signature", Required),
        field<&EmergencyMaterial::packets>("packets", Required),
    };
};

using EmergencyPacketBuilder = Builder<EmergencyPacket>;
using EmergencyMaterialBuilder = Builder<EmergencyMaterial>;

} // namespace api
