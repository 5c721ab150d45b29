#pragma once

#include "core/crypto/secret_bytes.h"

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

// The records of contact-request greetings. Their JSON forms are fixed formats: members in the
// order written here, read with exact types (a wrong type is a core::FormatError); what the
// values mean is checked by the greeting crypto.
namespace contact_requests {

// The public half of an account's request key.
struct RequestPublicKey
{
    std::string keyId;
    std::string publicKey; // Base64 of 32 bytes
    std::int64_t protocolVersion = 1;

    bool operator==(const RequestPublicKey &) const = default;
    nlohmann::ordered_json toJson() const;
    static RequestPublicKey fromJson(const nlohmann::json &json);
};

// The Base64 text of a request key's 32-byte seed, in guarded memory; copies share it, as it
// never changes. Printed nowhere.
class RequestKeySeed
{
public:
    explicit RequestKeySeed(std::string_view base64);
    std::string_view text() const;
    // Constant time.
    bool operator==(const RequestKeySeed &other) const;

private:
    std::shared_ptr<const core::SecretBytes> m_text;
};

// A whole request key: the secret key is never kept, only derived from the seed when needed.
struct RequestKeyMaterial
{
    RequestPublicKey key;
    RequestKeySeed seed;

    bool operator==(const RequestKeyMaterial &) const = default;
    nlohmann::ordered_json toJson() const;
    static RequestKeyMaterial fromJson(const nlohmann::json &json);
};

// A sealed greeting, also the request's "greeting" on the wire.
struct EncryptedRequestGreeting
{
    std::int64_t protocolVersion = 1;
    std::string senderKeyId;
    std::string recipientKeyId;
    std::string nonce; // Base64 of 24 bytes
    std::string ciphertext; // Base64 of the box, 16 to 4096 bytes

    bool operator==(const EncryptedRequestGreeting &) const = default;
    nlohmann::ordered_json toJson() const;
    static EncryptedRequestGreeting fromJson(const nlohmann::json &json);
};

// A contact request prepared for sending, kept until the server has it.
struct RequestSendAttempt
{
    std::string requestId;
    std::string senderId;
    std::string recipientId;
    std::optional<EncryptedRequestGreeting> greeting;

    bool operator==(const RequestSendAttempt &) const = default;
    // "greeting" is always written, as null when there is none.
    nlohmann::ordered_json toJson() const;
    static RequestSendAttempt fromJson(const nlohmann::json &json);
};

// One publication of the own request key; never stored.
struct RequestKeyPublication
{
    RequestPublicKey key;
    std::optional<std::string> expectedCurrentKeyId;

    bool operator==(const RequestKeyPublication &) const = default;
};

} // namespace contact_requests
