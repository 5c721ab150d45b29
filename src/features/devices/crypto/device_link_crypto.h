#pragma once

// Every byte of a link's hand-over: the per-session key exchange (the new device always takes the
// client role), the link secret that keeps the payload key from the server, sealing and opening
// the account payload, and the six-digit safety code. No network, no storage, no state.

#include "features/devices/crypto/device_link_key_pair.h"

#include <memory>
#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>
#include <string>
#include <string_view>

namespace devices {

class DeviceLinkCrypto
{
public:
    // Makes sure the library is initialised; a failed initialisation throws.
    static QCoro::Task<std::shared_ptr<DeviceLinkCrypto>> create();
    static std::shared_ptr<DeviceLinkCrypto> instance();

    DeviceLinkKeyPair generate() const;
    // 32 fresh random bytes, Base64: made by the device that shows the code, never sent.
    std::string linkSecret() const;

    // Existing device: the payload sealed for the new device's key (Base64 of nonce, ciphertext
    // and tag). The payload must be a JSON object; it is written compact, in its own order.
    std::string seal(std::string_view linkId, const DeviceLinkKeyPair &own,
        std::string_view newPublicKey, std::string_view linkSecret,
        const nlohmann::ordered_json &payload) const;
    // New device: the opened payload. FormatError for a malformed or short text or a plaintext
    // that is not an object of version 1; DeviceLinkAuthenticationError when it does not
    // authenticate.
    nlohmann::json open(std::string_view linkId, const DeviceLinkKeyPair &own,
        std::string_view existingPublicKey, std::string_view linkSecret,
        std::string_view sealed) const;

    // Six digits; both sides pass the new device's key first.
    std::string safetyCode(std::string_view linkId, std::string_view newPublicKey,
        std::string_view existingPublicKey) const;

private:
    struct Token
    {
    };

public:
    explicit DeviceLinkCrypto(Token) { }
};

} // namespace devices
