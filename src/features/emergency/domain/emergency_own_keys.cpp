/*
 * Builds a device's emergency material from its secrets and signs the public statements that go
 * with it. Fresh generation and generation from shared account keys both only gather secrets and
 * then go through restore, so new and stored material meet the same checks. Restore validates the
 * identifiers and hands over to rebuild, which checks the secrets, derives the root and device
 * signing pairs, verifies the recipient pair and signs two statements with the root key. The
 * factory holds no state of its own; one shared instance guarantees that libsodium is initialised
 * first.
 */
#include "features/emergency/domain/emergency_own_keys.h"

#include "core/encoding/base64.h"
#include "features/emergency/domain/emergency_bytes.h"
#include "features/emergency/domain/emergency_failure.h"
#include "features/emergency/domain/emergency_id.h"
#include "features/emergency/domain/emergency_own_material.h"
#include "features/emergency/domain/emergency_shared_keys.h"
#include "features/emergency/domain/emergency_statements.h"

#include <array>
#include <sigproto/keys.h>
#include <sodium.h>
#include <stdexcept>

namespace emergency {
namespace {

// Guarded seed copy and the Ed25519 pair derived from it; all of it wiped when it goes.
struct SigningPair
{
    // libsodium reads 32 seed bytes without being told a length, so the seed's size must be
    // checked before a pair is built; rebuild does this with acceptableSecret.
    explicit SigningPair(std::span<const std::uint8_t> seed)
        : seedCopy(seed)
        , secretKey(crypto_sign_SECRETKEYBYTES)
    {
        if (crypto_sign_seed_keypair(publicKey.data(), secretKey.data(), seedCopy.data()) != 0)
            throw std::runtime_error("ed25519 key derivation");
    }
    std::string signBase64(const std::string &message) const
    {
        // A detached signature is always 64 bytes, so the length output is not requested.
        std::array<std::uint8_t, crypto_sign_BYTES> signature {};
        crypto_sign_detached(signature.data(), nullptr,
            reinterpret_cast<const std::uint8_t *>(message.data()), message.size(),
            secretKey.data());
        return core::base64::encode(signature);
    }

    core::SecretBytes seedCopy;
    core::SecretBytes secretKey;
    std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> publicKey {};
};

std::span<const std::uint8_t> textBytes(const std::string &text)
{
    return {reinterpret_cast<const std::uint8_t *>(text.data()), text.size()};
}

// Checks run from cheap to costly, and nothing is signed until all of them have passed. A failure
// therefore leaves no half-built material, and the local secret copies go with the stack.
std::shared_ptr<EmergencyOwnMaterial> rebuild(const std::string &accountId,
    const std::string &deviceId, std::span<const std::uint8_t> settingsKey,
    std::span<const std::uint8_t> recipientKeyPair, std::span<const std::uint8_t> rootSeed,
    std::span<const std::uint8_t> deviceSeed, std::int64_t recipientKeyVersion, std::int64_t serial)
{
    // The three secrets must also differ from each other: one value in two roles would, for
    // instance, make the root and device signing keys the same.
    if (!acceptableSecret(settingsKey) || !acceptableSecret(rootSeed)
        || !acceptableSecret(deviceSeed) || constantTimeEqual(settingsKey, rootSeed)
        || constantTimeEqual(settingsKey, deviceSeed) || constantTimeEqual(rootSeed, deviceSeed))
        throw EmergencyFormatError(kInvalidOwnKeys, "own secrets");
    if (recipientKeyPair.size() != EmergencyOwnMaterial::kRecipientKeyPairSize
        || recipientKeyVersion <= 0 || serial <= 0)
        throw EmergencyFormatError(kInvalidOwnKeys, "own pair or versions");

    const core::SecretBytes workingPair(recipientKeyPair);
    const SigningPair root(rootSeed);
    const SigningPair device(deviceSeed);

    // Only the canonical 69-byte form: the library drops unknown fields on reading, so a pair
    // with extra fields re-serializes to other bytes.
    const auto pair = sigproto::IdentityKeyPair::deserialize(workingPair.view());
    const auto reserialized = pair.serialize();
    if (!constantTimeEqual(reserialized.view(), workingPair.view()))
        throw EmergencyFormatError(kInvalidOwnKeys, "pair not canonical");
    // The size and canonical-form checks do not look at the key's value, so an all-zero private
    // key is refused here.
    const auto privateBytes = pair.private_key().serialize();
    if (!acceptableSecret(privateBytes.view()))
        throw EmergencyFormatError(kInvalidOwnKeys, "pair private key");
    // The pair stores its public half separately. Deriving it again from the private half catches
    // a mismatch that would otherwise publish a key this device cannot decrypt for.
    const auto identityPublic = pair.identity_key().serialize();
    if (pair.private_key().public_key().serialize() != identityPublic)
        throw EmergencyFormatError(kInvalidOwnKeys, "pair halves differ");

    EmergencyIdentityDeclaration declaration;
    declaration.accountId = accountId;
    declaration.rootVersion = 1;
    declaration.rootPublicKey = core::base64::encode(root.publicKey);
    declaration.recipientKeyVersion = recipientKeyVersion;
    declaration.identityKey = core::base64::encode(identityPublic);
    // The signature covers the statement's raw text, while the payload carries those same bytes in
    // Base64. Both must come from this one string, or a verifier would check the signature against
    // other bytes.
    const auto identityText = identityStatement(
        accountId, 1, declaration.rootPublicKey, recipientKeyVersion, declaration.identityKey);
    declaration.payload = core::base64::encode(textBytes(identityText));
    declaration.signature = root.signBase64(identityText);

    EmergencyDeviceKeyCertificate certificate;
    certificate.deviceId = deviceId;
    certificate.serial = serial;
    certificate.rootVersion = 1;
    certificate.publicKey = core::base64::encode(device.publicKey);
    // The root key signs the device's public key, so whoever trusts the root can accept the device
    // key. The device's own private key signs nothing here.
    const auto deviceText = deviceStatement(accountId, deviceId, serial, certificate.publicKey);
    certificate.certificate = core::base64::encode(textBytes(deviceText));
    certificate.rootSignature = root.signBase64(deviceText);

    // The material gets its own copies of the secrets, so the caller's buffers may be wiped as
    // soon as this returns.
    return std::make_shared<EmergencyOwnMaterial>(accountId, deviceId,
        core::SecretBytes(settingsKey), core::SecretBytes(rootSeed), core::SecretBytes(deviceSeed),
        core::SecretBytes(recipientKeyPair), recipientKeyVersion, serial, std::move(declaration),
        std::move(certificate));
}

} // namespace

std::shared_ptr<EmergencyOwnKeys> EmergencyOwnKeys::instance()
{
    static const auto keys = [] {
        // sodium_init returns 1 when the library is already initialised, so only a negative result
        // is a failure. If this throws, the static stays unset and the next call tries again.
        if (sodium_init() < 0)
            throw std::runtime_error("libsodium failed to initialise");
        return std::make_shared<EmergencyOwnKeys>(Token {});
    }();
    return keys;
}

QCoro::Task<std::shared_ptr<EmergencyOwnKeys>> EmergencyOwnKeys::create()
{
    co_return instance();
}

std::shared_ptr<EmergencyOwnMaterial> EmergencyOwnKeys::restore(const std::string &accountId,
    const std::string &deviceId, std::span<const std::uint8_t> settingsKey,
    std::span<const std::uint8_t> recipientKeyPair, std::span<const std::uint8_t> rootSeed,
    std::span<const std::uint8_t> deviceSeed, std::int64_t recipientKeyVersion,
    std::int64_t serial) const
{
    validateEmergencyId(accountId);
    validateEmergencyId(deviceId);
    // The identifiers are checked outside this block and keep their own message. Inside it, format
    // errors pass through with their detail intact, and other standard exceptions turn into the
    // same user text with the library's reason as the detail.
    try {
        return rebuild(accountId, deviceId, settingsKey, recipientKeyPair, rootSeed, deviceSeed,
            recipientKeyVersion, serial);
    } catch (const EmergencyFormatError &) {
        throw;
    } catch (const std::exception &e) {
        // Library failures (a pair that does not parse, a bad key) are the same refusal.
        throw EmergencyFormatError(kInvalidOwnKeys, e.what());
    }
}

std::shared_ptr<EmergencyOwnMaterial> EmergencyOwnKeys::generate(
    const std::string &accountId, const std::string &deviceId) const
{
    validateEmergencyId(accountId);
    validateEmergencyId(deviceId);
    const auto settingsKey = core::SecretBytes::random(32);
    const auto rootSeed = core::SecretBytes::random(32);
    const auto deviceSeed = core::SecretBytes::random(32);
    sigproto::SystemRng rng;
    const auto pair = sigproto::IdentityKeyPair::generate(rng).serialize();
    // Recipient key version and serial both start at 1, the lowest values rebuild accepts.
    return restore(accountId, deviceId, settingsKey.view(), pair.view(), rootSeed.view(),
        deviceSeed.view(), 1, 1);
}

std::shared_ptr<EmergencyOwnMaterial> EmergencyOwnKeys::generateForShared(
    const EmergencySharedKeys &shared, const std::string &deviceId) const
{
    if (shared.disposed())
        throw EmergencyFormatError(kInvalidOwnKeys, "shared keys disposed");
    // Only this seed is new. Devices of one account that share the root seed, recipient pair and
    // version thus get identical declarations, while their certificates differ by device.
    const auto deviceSeed = core::SecretBytes::random(32);
    return restore(shared.accountId(), deviceId, shared.settingsKey().view(),
        shared.recipientKeyPair().view(), shared.rootSeed().view(), deviceSeed.view(),
        shared.activeVersion(), 1);
}

} // namespace emergency
