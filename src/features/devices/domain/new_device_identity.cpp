#include "features/devices/domain/new_device_identity.h"

#include "core/crypto/secret_bytes.h"
#include "core/encoding/base64.h"

#include <array>
#include <sodium.h>

namespace devices {

NewDeviceIdentity NewDeviceIdentity::create()
{
    // SecretBytes wipes the raw bytes on every path, the text copy is wiped by hand.
    const auto raw = core::SecretBytes::random(accounts::DeviceSecret::kByteLength);
    std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest {};
    crypto_hash_sha256(digest.data(), raw.data(), raw.size());
    std::string text = core::base64::encode(raw.view());
    auto secret = accounts::DeviceSecret::fromText(text);
    sodium_memzero(text.data(), text.size());
    return {std::move(secret), core::base64::encode(digest)};
}

} // namespace devices
