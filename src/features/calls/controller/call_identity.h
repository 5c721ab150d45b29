#pragma once

// The identity record a call is sealed with: this account's identity key pair for the peer (the
// chat's, or the pairwise call key's), the peer's public key, and whether the chat is verified.

#include "core/crypto/secret_bytes.h"

#include <cstdint>
#include <vector>

namespace calls {

struct CallIdentity
{
    core::SecretBytes identity; // serialized identity key pair; zeroed once used
    std::vector<std::uint8_t> remote; // the peer's 33-byte public key
    bool verified = false;
};

} // namespace calls
