#pragma once

// The pairwise call identity of one account for one peer, derived from the chat identity so that
// every device of the account derives the same, and the certificate by which the chat identity
// delegates calls with that peer to it; plus the wrapped offer that carries the certificate.

#include "core/crypto/secret_bytes.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace calls {

struct CallKeyPair
{
    core::SecretBytes identity; // the serialized pairwise identity key pair
    std::string certificate;
};

struct WrappedOffer
{
    std::string certificate;
    std::string offer;
};

class CallKeyCertificate
{
public:
    static constexpr std::size_t kMaxLength = 2048;

    static CallKeyPair create(const std::string &ownId, const std::string &peerId,
        std::span<const std::uint8_t> chatIdentity);
    // The certified 33-byte key; "Ключ звонков не подтверждён ключом собеседника." on any defect.
    static std::vector<std::uint8_t> verify(const std::string &certificate,
        const std::string &issuerId, const std::string &peerId,
        std::span<const std::uint8_t> issuerKey);
    static std::string wrapOffer(const std::string &offer, const std::string &certificate);
    // Nothing for a plain (Base64) offer; "Предложение звонка повреждено." for a text that opens
    // like a wrapped offer but is none.
    static std::optional<WrappedOffer> unwrapOffer(const std::string &offer);
};

} // namespace calls
