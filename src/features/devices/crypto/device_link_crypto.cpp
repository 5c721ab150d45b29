/*
 * Seals the account payload on the existing device and opens it on the new one. Both sides run a
 * libsodium key exchange, mix the session key with the link secret into a payload key, and bind
 * the ciphertext to the link id and both public keys. seal takes the server role and open the
 * client role, so the two must be changed together. The safety code is computed from the same id
 * and keys for people to compare.
 */
#include "features/devices/crypto/device_link_crypto.h"

#include "core/crypto/sealing.h"
#include "core/encoding/base64.h"
#include "core/encoding/bounded_json.h"
#include "core/failure/failure.h"
#include "features/devices/crypto/device_link_format.h"
#include "features/devices/domain/device_link_failure.h"

#include <sodium.h>
#include <stdexcept>

namespace devices {

namespace {

using link_format::context;
using link_format::keyBytes;

// A view, not a copy: the bytes must outlive its use.
std::string_view asText(std::span<const std::uint8_t> bytes)
{
    return {reinterpret_cast<const char *>(bytes.data()), bytes.size()};
}

} // namespace

// The Base64 form sent to the server and compared with the keys in a link's status.
std::string DeviceLinkKeyPair::publicKeyText() const
{
    return core::base64::encode(publicKey);
}

QCoro::Task<std::shared_ptr<DeviceLinkCrypto>> DeviceLinkCrypto::create()
{
    co_return instance();
}

// sodium_init returns 0 on first success and 1 when already initialised, so only a negative result
// is a failure. The result is kept in a static: after a failure every later call throws too.
std::shared_ptr<DeviceLinkCrypto> DeviceLinkCrypto::instance()
{
    static const bool ready = sodium_init() >= 0;
    if (!ready)
        throw std::runtime_error("libsodium failed to initialise");
    static const auto crypto = std::make_shared<DeviceLinkCrypto>(Token {});
    return crypto;
}

DeviceLinkKeyPair DeviceLinkCrypto::generate() const
{
    DeviceLinkKeyPair pair;
    // The buffer needs its full size first, because crypto_kx_keypair writes straight into it.
    pair.secretKey = core::SecretBytes(crypto_kx_SECRETKEYBYTES);
    crypto_kx_keypair(pair.publicKey.data(), pair.secretKey.data());
    return pair;
}

std::string DeviceLinkCrypto::linkSecret() const
{
    // 32 bytes is the length secretBytes demands when the secret is read back; as Base64 it has 44
    // characters.
    const auto secret = core::SecretBytes::random(32);
    return core::base64::encode(secret.view());
}

std::string DeviceLinkCrypto::seal(std::string_view linkId, const DeviceLinkKeyPair &own,
    std::string_view newPublicKey, std::string_view linkSecret,
    const nlohmann::ordered_json &payload) const
{
    if (!payload.is_object())
        throw std::invalid_argument("device link payload must be a JSON object");
    const auto peer = keyBytes(newPublicKey);
    const auto ownText = own.publicKeyText();
    // The new device's key goes first, whoever calls. open builds the same order from its own
    // side; a different order there would make authentication fail.
    const auto associated = context(linkId, newPublicKey, ownText);
    core::SecretBytes receive(crypto_kx_SESSIONKEYBYTES);
    core::SecretBytes transmit(crypto_kx_SESSIONKEYBYTES);
    // A non-zero result means libsodium rejected the peer's key. The size test comes first, as the
    // call reads a fixed number of bytes from the secret key.
    if (own.secretKey.size() != crypto_kx_SECRETKEYBYTES
        || crypto_kx_server_session_keys(receive.data(), transmit.data(), own.publicKey.data(),
               own.secretKey.data(), peer.data())
            != 0)
        throw core::FormatError(link_text::kInvalidPublicKey);
    // The server role's transmit key equals the client role's receive key, which is why open
    // derives from receive.
    const auto key = link_format::payloadKey(transmit.view(), linkSecret);
    std::string text = payload.dump();
    const auto plaintext = core::SecretBytes::fromText(text);
    // The dumped text holds the plaintext in an ordinary string, which would not wipe itself.
    sodium_memzero(text.data(), text.size());
    const auto sealed = core::sealing::seal(key.view(), plaintext.view(), asText(associated));
    return core::base64::encode(sealed);
}

nlohmann::json DeviceLinkCrypto::open(std::string_view linkId, const DeviceLinkKeyPair &own,
    std::string_view existingPublicKey, std::string_view linkSecret, std::string_view sealed) const
{
    const auto peer = keyBytes(existingPublicKey);
    const auto ownText = own.publicKeyText();
    const auto associated = context(linkId, ownText, existingPublicKey);
    core::SecretBytes receive(crypto_kx_SESSIONKEYBYTES);
    core::SecretBytes transmit(crypto_kx_SESSIONKEYBYTES);
    if (own.secretKey.size() != crypto_kx_SECRETKEYBYTES
        || crypto_kx_client_session_keys(receive.data(), transmit.data(), own.publicKey.data(),
               own.secretKey.data(), peer.data())
            != 0)
        throw core::FormatError(link_text::kInvalidPublicKey);
    const auto key = link_format::payloadKey(receive.view(), linkSecret);
    auto box = core::base64::decode(sealed);
    if (!box)
        throw core::FormatError(link_text::kBrokenPayload);
    const core::SecretBytes boxBytes(*box);
    // A box shorter than the sealing overhead cannot hold even an empty message, so it counts as
    // malformed rather than as failing authentication.
    if (boxBytes.size() < core::sealing::kOverhead)
        throw core::FormatError(link_text::kBrokenPayload);
    const auto plaintext = core::sealing::open(key.view(), boxBytes.view(), asText(associated));
    // A wrong link secret, link id or key pair ends here like altered ciphertext does. The JSON is
    // parsed only after this test.
    if (!plaintext)
        throw DeviceLinkAuthenticationError();
    nlohmann::json value;
    try {
        value = core::parseBoundedJson(plaintext->view().begin(), plaintext->view().end());
    } catch (const nlohmann::json::exception &) {
        throw core::FormatError(link_text::kBrokenPayload);
    }
    // The version must be the integer 1: a missing field, the string "1" and the number 1.0 are
    // all refused.
    const auto version = value.is_object() ? value.find("version") : value.end();
    if (!value.is_object() || version == value.end() || !version->is_number_integer()
        || *version != 1)
        throw core::FormatError(link_text::kBrokenPayload);
    return value;
}

std::string DeviceLinkCrypto::safetyCode(std::string_view linkId, std::string_view newPublicKey,
    std::string_view existingPublicKey) const
{
    return link_format::safetyDigits(
        link_format::safetyNumber(linkId, newPublicKey, existingPublicKey));
}

} // namespace devices
