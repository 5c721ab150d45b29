/*
 * Turns small byte values into keys, signatures and signed statements that come out the same on
 * every run, since nothing here draws on a random source. A value is widened to a 32-byte seed,
 * and the seed becomes a recipient pair, a root key or an Ed25519 signature. The declaration and
 * certificate builders compose the statement text, sign it, and keep text and signature beside the
 * fields they were made from. The material builder goes through EmergencyOwnKeys::instance(),
 * which the test set-ups prepare by finishing EmergencyOwnKeys::create() first.
 */
#pragma once

// Fixed secrets and hand-signed statements for the emergency key tests.

#include "core/crypto/secret_bytes.h"
#include "core/encoding/base64.h"
#include "features/emergency/domain/emergency_own_keys.h"
#include "features/emergency/domain/emergency_own_material.h"
#include "features/emergency/domain/emergency_statements.h"

#include <array>
#include <sigproto/keys.h>
#include <sodium.h>
#include <string>
#include <vector>

namespace emergency::testing {

inline const std::string kAccount = "0f1e2d3c-4b5a-4978-8796-a5b4c3d2e1f0";
inline const std::string kOtherAccount = "1a2b3c4d-5e6f-4a0b-9c1d-2e3f4a5b6c7d";
inline const std::string kDevice = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
inline const std::string kOtherDevice = "bbbbbbbb-cccc-4ddd-8eee-ffffffffffff";

inline std::vector<std::uint8_t> filled(std::uint8_t value, std::size_t size = 32)
{
    return std::vector<std::uint8_t>(size, value);
}

// A canonical 69-byte recipient key pair made from a fixed private key.
inline core::SecretBytes recipientPair(std::uint8_t value)
{
    auto priv = sigproto::PrivateKey::deserialize(filled(value));
    const sigproto::IdentityKeyPair pair(priv.public_key(), priv);
    const auto bytes = pair.serialize();
    return core::SecretBytes(bytes.view());
}

// The defaults give different fill values to pair (7), device seed (3) and root seed (2), so a
// mix-up between them changes the result. restore takes the root seed before the device seed, the
// reverse of this parameter list.
inline std::shared_ptr<EmergencyOwnMaterial> material(std::uint8_t pairValue = 7,
    std::int64_t version = 1, std::int64_t serial = 1, std::uint8_t deviceValue = 3,
    std::uint8_t rootValue = 2, const std::string &device = kDevice)
{
    const auto pair = recipientPair(pairValue);
    return EmergencyOwnKeys::instance()->restore(kAccount, device, filled(1), pair.view(),
        filled(rootValue), filled(deviceValue), version, serial);
}

inline std::string b64(const std::vector<std::uint8_t> &bytes)
{
    return core::base64::encode(bytes);
}
inline std::string b64(const std::string &text)
{
    return core::base64::encode({reinterpret_cast<const std::uint8_t *>(text.data()), text.size()});
}

// Signs `message` with the Ed25519 key of `seed`, as the root does.
inline std::string signWithSeed(std::uint8_t seedValue, const std::string &message)
{
    const auto seed = filled(seedValue);
    std::array<std::uint8_t, 32> pk {};
    std::array<std::uint8_t, 64> sk {};
    crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
    std::array<std::uint8_t, 64> sig {};
    crypto_sign_detached(sig.data(), nullptr,
        reinterpret_cast<const std::uint8_t *>(message.data()), message.size(), sk.data());
    return core::base64::encode(sig);
}

// Derives the pair exactly as signWithSeed does, so a signature made with value 2 verifies under
// rootKeyOf(2) and under no other value's key.
inline std::string rootKeyOf(std::uint8_t seedValue)
{
    const auto seed = filled(seedValue);
    std::array<std::uint8_t, 32> pk {};
    std::array<std::uint8_t, 64> sk {};
    crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
    return core::base64::encode(pk);
}

// A declaration correctly signed by the root of `seedValue` for any identity key text.
inline EmergencyIdentityDeclaration signedDeclaration(std::uint8_t seedValue,
    const std::string &identityKey, std::int64_t version = 1, const std::string &account = kAccount)
{
    EmergencyIdentityDeclaration d {account, 1, rootKeyOf(seedValue), version, identityKey, {}, {}};
    // The statement covers the root key already stored in d, which is why payload and signature
    // start empty and are filled afterwards. The signature is over the raw statement, not over its
    // base64 form in payload.
    const auto statement = identityStatement(account, 1, d.rootPublicKey, version, identityKey);
    d.payload = b64(statement);
    d.signature = signWithSeed(seedValue, statement);
    return d;
}

// A certificate correctly signed by the root of `seedValue` for any device key text.
inline EmergencyDeviceKeyCertificate signedCertificate(std::uint8_t seedValue,
    const std::string &publicKey, std::int64_t serial = 1, const std::string &device = kDevice)
{
    EmergencyDeviceKeyCertificate c {device, serial, 1, publicKey, {}, {}};
    // The signed text names kAccount whatever device is passed, and the root version 1 set above
    // is not among its inputs.
    const auto statement = deviceStatement(kAccount, device, serial, publicKey);
    c.certificate = b64(statement);
    c.rootSignature = signWithSeed(seedValue, statement);
    return c;
}

} // namespace emergency::testing
