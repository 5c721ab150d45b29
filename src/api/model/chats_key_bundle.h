// The public half of a chat's Signal-protocol keys, as one client publishes it and the peer
// fetches it. The emergency pre-key records nest the same record. Every key text is standard
// Base64 of the library's serialization, carried as given.
#pragma once

#include "api/model/field.h"

#include <cstdint>
#include <string>

namespace api {

struct ChatKeyBundle
{
    std::int64_t registrationId = 0;
    std::string identityKey;
    std::string preKey;
    std::string signedPreKey;
    std::string signedPreKeySignature;
    std::string kyberPreKey;
    std::string kyberPreKeySignature;

    bool operator==(const ChatKeyBundle &) const = default;
    static constexpr std::string_view kName = "ChatKeyBundle";
    static constexpr auto kFields = std::tuple {
        field<&ChatKeyBundle::registrationId>("registrationId", Required),
        field<&ChatKeyBundle::identityKey>("identityKey", Required),
        field<&ChatKeyBundle::preKey>("preKey", Required),
        field<&ChatKeyBundle::signedPreKey>("signedPreKey", Required),
        field<&ChatKeyBundle::signedPreKeySignature>("signedPreKeySignature", Required),
        field<&ChatKeyBundle::kyberPreKey>("kyberPreKey", Required),
        field<&ChatKeyBundle::kyberPreKeySignature>("kyberPreKeySignature", Required),
    };
};

using ChatKeyBundleBuilder = Builder<ChatKeyBundle>;

} // namespace api
