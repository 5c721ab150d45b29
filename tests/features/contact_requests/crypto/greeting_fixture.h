#pragma once

// Fixed keys, ids and a deterministic random source for the greeting box, and a raw sealer
// that puts any plaintext into a box, so that tests can hand the reader what a hostile sender
// could.

#include "core/encoding/base64.h"
#include "features/contact_requests/crypto/sodium_request_greeting_crypto.h"

#include <numeric>
#include <sodium.h>
#include <string>
#include <vector>

namespace contact_requests::test {

inline const std::string kRequestId = "3f6b1c2d-8e4a-4b5c-9d6e-7f8091a2b3c4";
inline const std::string kSenderId = "a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d";
inline const std::string kRecipientId = "5e6f7a8b-9c0d-4e1f-a2b3-c4d5e6f7a8b9";
inline const std::string kSenderKeyId = "0a1b2c3d-4e5f-4061-8273-94a5b6c7d8e9";
inline const std::string kRecipientKeyId = "f0e1d2c3-b4a5-4968-8778-695a4b3c2d1e";

// Seed bytes start, start + 1, ... start + 31.
inline std::string seedText(std::uint8_t start)
{
    std::vector<std::uint8_t> seed(32);
    std::iota(seed.begin(), seed.end(), start);
    return core::base64::encode(seed);
}

inline std::string publicKeyOf(const std::string &seed)
{
    const auto bytes = core::base64::decodeExact(seed, 32, "seed");
    std::uint8_t pk[32];
    std::uint8_t sk[32];
    if (crypto_box_seed_keypair(pk, sk, bytes.data()) != 0)
        return {};
    sodium_memzero(sk, sizeof sk);
    return core::base64::encode(pk);
}

inline RequestKeyMaterial material(std::string keyId, std::uint8_t seedStart)
{
    const std::string seed = seedText(seedStart);
    return {{std::move(keyId), publicKeyOf(seed), 1}, RequestKeySeed(seed)};
}

// Nonces (and seeds) of 0x40, 0x41, ...: fixed boxes.
inline SodiumRequestGreetingCrypto::RandomFill countingRandom()
{
    return [](std::span<std::uint8_t> out) { std::iota(out.begin(), out.end(), 0x40); };
}

// Seals `plaintext` as the holder of `from` to the public key of `to`, with a fixed nonce.
inline EncryptedRequestGreeting sealRaw(const std::string &plaintext,
    const RequestKeyMaterial &from, const RequestPublicKey &to,
    std::string senderKeyId = kSenderKeyId, std::string recipientKeyId = kRecipientKeyId)
{
    const auto seed = core::base64::decodeExact(from.seed.text(), 32, "seed");
    std::uint8_t pk[32];
    std::uint8_t sk[32];
    if (crypto_box_seed_keypair(pk, sk, seed.data()) != 0)
        return {};
    const auto theirs = core::base64::decodeExact(to.publicKey, 32, "key");
    std::vector<std::uint8_t> nonce(24);
    std::iota(nonce.begin(), nonce.end(), 0x40);
    std::vector<std::uint8_t> box(plaintext.size() + crypto_box_MACBYTES);
    if (crypto_box_easy(box.data(), reinterpret_cast<const std::uint8_t *>(plaintext.data()),
            plaintext.size(), nonce.data(), theirs.data(), sk)
        != 0)
        box.clear();
    sodium_memzero(sk, sizeof sk);
    return {1, std::move(senderKeyId), std::move(recipientKeyId), core::base64::encode(nonce),
        core::base64::encode(box)};
}

} // namespace contact_requests::test
