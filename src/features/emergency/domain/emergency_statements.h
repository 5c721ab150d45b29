#pragma once

// The two statements the account's root signs and the records that carry them. Both hold only
// public values; peers pin the declaration and verify certificates against it.

#include <cstdint>
#include <string>

namespace emergency {

// The account's signed emergency identity.
struct EmergencyIdentityDeclaration
{
    std::string accountId;
    std::int64_t rootVersion = 0;
    std::string rootPublicKey; // Base64 of the 32-byte Ed25519 root key
    std::int64_t recipientKeyVersion = 0;
    std::string identityKey; // Base64 of the 33-byte Signal public key (0x05 first)
    std::string payload; // Base64 of the identity statement
    std::string signature; // Base64 of the root's Ed25519 signature over the statement

    bool operator==(const EmergencyIdentityDeclaration &) const = default;
};

// The root's certification of one device key. The account comes from the identity it is
// verified against.
struct EmergencyDeviceKeyCertificate
{
    std::string deviceId;
    std::int64_t serial = 0;
    std::int64_t rootVersion = 0;
    std::string publicKey; // Base64 of the 32-byte Ed25519 device key
    std::string certificate; // Base64 of the device statement
    std::string rootSignature; // Base64 of the root's Ed25519 signature over the statement

    bool operator==(const EmergencyDeviceKeyCertificate &) const = default;
};

// ["vesk/emergency-identity/1",accountId,rootVersion,rootPublicKey,recipientKeyVersion,identityKey]
std::string identityStatement(const std::string &accountId, std::int64_t rootVersion,
    const std::string &rootPublicKey, std::int64_t recipientKeyVersion,
    const std::string &identityKey);
// ["vesk/emergency-device/1",accountId,deviceId,serial,"Ed25519",publicKey]
std::string deviceStatement(const std::string &accountId, const std::string &deviceId,
    std::int64_t serial, const std::string &publicKey);

} // namespace emergency
