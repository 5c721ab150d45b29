#pragma once

#include "features/contact_requests/domain/request_key.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace contact_requests {

// The request key and the greeting box: X25519 with XSalsa20-Poly1305 (libsodium's crypto_box)
// over a JSON plaintext that names the request, both users and both key ids, so that a greeting
// cannot be moved to another request or pair. Seeds and secret keys live in guarded memory for
// one operation only; plaintext bytes are wiped after use. Every failure is a
// RequestGreetingFailure, except a malformed key encoding while sealing (core::FormatError).
class SodiumRequestGreetingCrypto
{
public:
    using RandomFill = std::function<void(std::span<std::uint8_t>)>;

    static constexpr std::size_t kMaxGreetingCodePoints = 280;
    static constexpr std::size_t kMaxBoxBytes = 4096;

    // The process's instance; libsodium is initialised once, on first use.
    static std::shared_ptr<SodiumRequestGreetingCrypto> create();
    // Seeds and nonces from `random` (tests); key ids are always fresh random UUIDs.
    explicit SodiumRequestGreetingCrypto(RandomFill random);

    RequestKeyMaterial generateKey() const;
    EncryptedRequestGreeting encrypt(const std::string &text, const std::string &recipientId,
        const RequestPublicKey &recipientKey, const std::string &requestId,
        const std::string &senderId, const RequestKeyMaterial &sender) const;
    // Opens a greeting as its recipient, or as its sender with the sender's own material.
    std::string decrypt(const EncryptedRequestGreeting &greeting, const std::string &ownAccountId,
        const RequestKeyMaterial &own, const std::string &recipientId,
        const RequestPublicKey &recipientKey, const std::string &requestId,
        const std::string &senderId, const RequestPublicKey &senderKey) const;
    // Fails with "Служебный ключ повреждён." unless the seed gives the stored public key.
    void validateMaterial(const RequestKeyMaterial &material) const;

    // Trimmed of Unicode white space and U+FEFF at both ends; none when nothing is left. Fails
    // for more than 280 code points or text that is not valid UTF-8 (a lone surrogate).
    static std::optional<std::string> normalizeGreeting(const std::optional<std::string> &text);

    // The exact plaintext that is sealed: compact JSON, members in the fixed order.
    static std::string plaintext(const std::string &requestId, const std::string &senderId,
        const std::string &recipientId, const std::string &senderKeyId,
        const std::string &recipientKeyId, const std::string &text);

private:
    RandomFill m_random;
};

} // namespace contact_requests
