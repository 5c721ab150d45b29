#pragma once

#include "core/crypto/secret_bytes.h"

#include <array>
#include <cstdint>
#include <string>

namespace devices {

// One side's key-exchange pair for one link session: made fresh per session, the secret half in
// guarded memory, released with the screen that made it.
struct DeviceLinkKeyPair
{
    static constexpr std::size_t kKeySize = 32;

    std::array<std::uint8_t, kKeySize> publicKey {};
    core::SecretBytes secretKey;

    // Standard padded Base64, 44 characters: how the key travels and is pinned.
    std::string publicKeyText() const;
    // Wipes the secret half; the pair is unusable afterwards.
    void release() { secretKey.clear(); }
};

} // namespace devices
