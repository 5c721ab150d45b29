// Fixed key pairs of the link tests: the secret halves are fixed bytes, so that the known answers
// below were worked out apart from this code (X25519 and BLAKE2b of another implementation).
#pragma once

#include "features/devices/crypto/device_link_key_pair.h"

#include <memory>
#include <numeric>
#include <sodium.h>

namespace devices::test {

inline std::shared_ptr<DeviceLinkKeyPair> fixedKeyPair(std::uint8_t first)
{
    auto pair = std::make_shared<DeviceLinkKeyPair>();
    pair->secretKey = core::SecretBytes(32);
    std::iota(pair->secretKey.data(), pair->secretKey.data() + 32, first);
    crypto_scalarmult_base(pair->publicKey.data(), pair->secretKey.data());
    return pair;
}

// Secret bytes 1..32 and 101..132.
inline constexpr const char *kNewKey = "B6N8vBQgk8i3VdwbEOhstCY3StFqqFPtC9/AsrhtHHw=";
inline constexpr const char *kExistingKey = "VxR2nRFr92Q2rnS8eT0sMK0ZA8WaxSc4BcfiaYtBDDY=";
inline constexpr const char *kLinkId = "0f8fad5b-d9cb-469f-a165-70867728950e";
inline constexpr const char *kSecret = "BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwc=";

} // namespace devices::test
