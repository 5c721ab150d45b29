/*
 * Checks root-signed identity declarations and device certificates without keeping any record of
 * earlier ones: history reaches the rules through the `previous` argument, and the caller must
 * hold on to the pointer that comes back. Declarations and certificates take the same path: decode
 * the base64 fields, rebuild the expected statement from the typed fields, compare it with the
 * signed bytes, verify the signature, then compare with what was accepted before. An accepted
 * declaration becomes the pinned identity whose root key device certificates are verified against.
 * A refusal is thrown, so a returned pointer means the checks have passed.
 */
#include "features/emergency/trust/emergency_key_trust.h"

#include "core/encoding/base64.h"
#include "features/emergency/domain/emergency_bytes.h"
#include "features/emergency/domain/emergency_failure.h"
#include "features/emergency/domain/emergency_id.h"
#include "features/emergency/domain/emergency_own_keys.h"

#include <algorithm>
#include <sigproto/keys.h>
#include <sodium.h>

namespace emergency {
namespace {

// Limit handed to the decoder for statements, whose length varies with the ids and numbers in
// them; keys and signatures are decoded with a fixed size instead.
constexpr std::size_t kMaxStatement = 2048;

// Only builds the failure, so the call site has to write `throw`; `detail` is what tells one
// refusal from another.
EmergencyFormatError unconfirmed(const char *detail)
{
    return EmergencyFormatError(kUnconfirmedKeys, detail);
}

// The four-iterator std::equal also compares lengths, so a mere prefix does not pass. The cast
// matters because plain char may be signed: byte 0xD0 would otherwise be compared as 208 with -48.
bool equalText(const std::vector<std::uint8_t> &bytes, const std::string &text)
{
    return std::equal(bytes.begin(), bytes.end(), text.begin(), text.end(),
        [](std::uint8_t b, char c) { return b == static_cast<std::uint8_t>(c); });
}

// The sizes are tested first because libsodium reads a fixed number of bytes from both pointers;
// the && keeps a short buffer from reaching it. The library returns 0 for a valid signature.
bool verifySignature(const std::vector<std::uint8_t> &signature,
    const std::vector<std::uint8_t> &message, const std::vector<std::uint8_t> &publicKey)
{
    return signature.size() == crypto_sign_BYTES && publicKey.size() == crypto_sign_PUBLICKEYBYTES
        && crypto_sign_verify_detached(
               signature.data(), message.data(), message.size(), publicKey.data())
        == 0;
}

// A fresh ephemeral agreement with the identity key; an all-zero secret means a low-order point.
bool agreesWithFreshKey(const sigproto::PublicKey &identity)
{
    // A key that makes the library throw counts as unusable, the same as one that yields a bad
    // secret.
    try {
        sigproto::SystemRng rng;
        const auto secret = sigproto::PrivateKey::generate(rng).agree(identity);
        return secret.size() == 32 && !allZero(secret.view());
    } catch (const std::exception &) {
        return false;
    }
}

} // namespace

std::shared_ptr<EmergencyKeyTrust> EmergencyKeyTrust::instance()
{
    // The first caller initialises this static while others wait, so the start-up inside the
    // lambda has finished before anyone holds the object. If it throws, nothing is stored and the
    // next call tries again.
    static const auto trust = [] {
        EmergencyOwnKeys::instance(); // libsodium, once per process
        return std::make_shared<EmergencyKeyTrust>(Token {});
    }();
    return trust;
}

QCoro::Task<std::shared_ptr<EmergencyKeyTrust>> EmergencyKeyTrust::create()
{
    co_return instance();
}

// Judges a declaration by itself; whose account it should be and what was pinned earlier are left
// to the callers.
void EmergencyKeyTrust::checkDeclaration(const EmergencyIdentityDeclaration &d)
{
    validateEmergencyId(d.accountId);
    // Root version 1 is the only one accepted, and recipient versions start at 1.
    if (d.rootVersion != 1 || d.recipientKeyVersion <= 0)
        throw unconfirmed("declaration versions");
    const auto root = decodeBase64Field(d.rootPublicKey, 32, true, kUnconfirmedKeys);
    const auto identity = decodeBase64Field(d.identityKey, 33, true, kUnconfirmedKeys);
    const auto payload = decodeBase64Field(d.payload, kMaxStatement, false, kUnconfirmedKeys);
    const auto signature = decodeBase64Field(d.signature, 64, true, kUnconfirmedKeys);
    if (identity[0] != sigproto::kDjbKeyType)
        throw unconfirmed("identity key type");
    // The signature covers the payload, not the typed fields; this comparison is what binds the
    // two. Without it a genuinely signed payload for version 2 could travel beside fields that
    // claim version 3 and another identity key.
    if (!equalText(payload,
            identityStatement(
                d.accountId, d.rootVersion, d.rootPublicKey, d.recipientKeyVersion, d.identityKey)))
        throw unconfirmed("identity statement");
    if (!verifySignature(signature, payload, root))
        throw unconfirmed("identity signature");
    try {
        const auto key = sigproto::PublicKey::deserialize(identity);
        // Encoding the parsed key must give back the same text, so one key has one spelling. The
        // later checks for a reused key compare this text and depend on that.
        if (core::base64::encode(key.serialize()) != d.identityKey || !agreesWithFreshKey(key))
            throw unconfirmed("identity key");
    } catch (const EmergencyFormatError &) {
        // Refusals raised just above keep their detail; the handler after this one gives library
        // exceptions the same failure type.
        throw;
    } catch (const std::exception &) {
        throw unconfirmed("identity key");
    }
}

// With version 3 pinned, version 2 is refused, an identical version 3 returns `previous`, and a
// differing version 3 is refused. Version 5 passes if it brings a new identity key, so versions
// may skip numbers, but it fails with the old key.
PinnedIdentityPtr EmergencyKeyTrust::acceptAuthenticatedDeclaration(
    const EmergencyIdentityDeclaration &declaration, const std::string &expectedAccountId,
    const PinnedIdentityPtr &previous) const
{
    validateEmergencyId(expectedAccountId);
    checkDeclaration(declaration);
    // A valid signature shows only that the root named inside the declaration signed it, so
    // another account's declaration can get this far.
    if (declaration.accountId != expectedAccountId)
        throw unconfirmed("declaration account");
    // On first use there is no earlier root to compare with, so the one the declaration carries
    // becomes the pinned root.
    if (!previous)
        return std::make_shared<const PinnedEmergencyIdentity>(
            PinnedEmergencyIdentity {declaration});
    const auto &p = previous->declaration;
    if (p.accountId != expectedAccountId || declaration.rootVersion != p.rootVersion
        || declaration.rootPublicKey != p.rootPublicKey)
        throw unconfirmed("root changed");
    if (declaration.recipientKeyVersion < p.recipientKeyVersion)
        throw unconfirmed("recipient key version went back");
    if (declaration == p)
        return previous;
    // Same version but other text: a re-signed or altered declaration.
    if (declaration.recipientKeyVersion == p.recipientKeyVersion)
        throw unconfirmed("declaration altered");
    if (declaration.identityKey == p.identityKey)
        throw unconfirmed("recipient key reused");
    return std::make_shared<const PinnedEmergencyIdentity>(PinnedEmergencyIdentity {declaration});
}

// Even a validly signed newer version is refused here; it has to be pinned through
// acceptAuthenticatedDeclaration first.
void EmergencyKeyTrust::verifyDiscoveredIdentity(
    const EmergencyIdentityDeclaration &declaration, const PinnedEmergencyIdentity &pinned) const
{
    checkDeclaration(declaration);
    if (!(declaration == pinned.declaration))
        throw unconfirmed("discovered identity differs");
}

VerifiedCertificatePtr EmergencyKeyTrust::verifyDeviceCertificate(
    const EmergencyDeviceKeyCertificate &c, const std::string &expectedDeviceId,
    const PinnedEmergencyIdentity &pinned, const VerifiedCertificatePtr &previous) const
{
    validateEmergencyId(expectedDeviceId);
    validateEmergencyId(c.deviceId);
    const auto &identity = pinned.declaration;
    if (c.deviceId != expectedDeviceId)
        throw unconfirmed("certificate device");
    if (c.rootVersion != identity.rootVersion || c.serial <= 0)
        throw unconfirmed("certificate versions");
    // Keeps the two roles apart: one key must not sign both as the root and as a device.
    if (c.publicKey == identity.rootPublicKey)
        throw unconfirmed("device key is the root key");
    // Called only for its check, so the result is dropped. publicKey() decodes the same field
    // again later and relies on its size.
    decodeBase64Field(c.publicKey, 32, true, kUnconfirmedKeys);
    const auto statement = decodeBase64Field(c.certificate, kMaxStatement, false, kUnconfirmedKeys);
    const auto signature = decodeBase64Field(c.rootSignature, 64, true, kUnconfirmedKeys);
    // The account id comes from the pinned identity, so a certificate signed for another account
    // id does not match even under the same root.
    if (!equalText(
            statement, deviceStatement(identity.accountId, c.deviceId, c.serial, c.publicKey)))
        throw unconfirmed("device statement");
    const auto root = decodeBase64Field(identity.rootPublicKey, 32, true, kUnconfirmedKeys);
    if (!verifySignature(signature, statement, root))
        throw unconfirmed("device signature");
    if (previous) {
        const auto &p = previous->certificate;
        // Serials can be compared only within one account, root and device. After serial 4, serial
        // 3 fails here, an identical 4 returns `previous`, and 6 needs a new public key.
        if (previous->accountId != identity.accountId
            || previous->rootPublicKey != identity.rootPublicKey || p.deviceId != expectedDeviceId
            || p.rootVersion != c.rootVersion || c.serial < p.serial)
            throw unconfirmed("certificate went back");
        if (c == p)
            return previous;
        if (c.serial == p.serial)
            throw unconfirmed("certificate altered");
        if (c.publicKey == p.publicKey)
            throw unconfirmed("device key reused");
    }
    return std::make_shared<const VerifiedEmergencyDeviceCertificate>(
        VerifiedEmergencyDeviceCertificate {identity.accountId, identity.rootPublicKey, c});
}

std::array<std::uint8_t, 32> VerifiedEmergencyDeviceCertificate::publicKey() const
{
    // The size was already checked by verifyDeviceCertificate for the objects it creates; the copy
    // into the fixed array relies on exactly 32 bytes.
    const auto bytes = core::base64::decodeExact(certificate.publicKey, 32, "device key");
    std::array<std::uint8_t, 32> key {};
    std::copy(bytes.begin(), bytes.end(), key.begin());
    return key;
}

} // namespace emergency
