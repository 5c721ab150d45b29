/*
 * Turns one attempt into signed alert material: a sealed packet per reserved key and a manifest
 * over all of them. `build` puts the attempt and a copy of its key in a shared `Build`, and
 * `withMaterial` then works on the private material lent to it. That step reads the prepare
 * answer, verifies the settings and their signer, seals each instruction through `sealFor` and
 * leaves the outcome in `Build::result`. The attempt is tested again after the waits, since it may
 * expire or be withdrawn meanwhile. Failures are carried as codes, and `codeOf` translates those
 * of the collaborators at the end.
 */
#include "features/emergency/application/emergency_material_builder.h"

#include "core/encoding/base64.h"
#include "core/session/pin_protocol_failure.h"
#include "features/emergency/crypto/emergency_settings_crypto.h"
#include "features/emergency/crypto/emergency_signal_store.h"
#include "features/emergency/data/emergency_pre_keys_api.h"
#include "features/emergency/data/emergency_private_store.h"
#include "features/emergency/data/emergency_settings_observation_store.h"
#include "features/emergency/data/emergency_trust_store.h"
#include "features/emergency/domain/emergency_failure.h"
#include "features/emergency/domain/emergency_id.h"
#include "features/emergency/domain/emergency_json.h"
#include "features/emergency/domain/emergency_own_material.h"
#include "features/emergency/trust/emergency_key_trust.h"
#include "features/pin/data/pin_protocol_types.h"

#include <QCryptographicHash>
#include <array>
#include <set>
#include <sigproto/messages.h>
#include <sigproto/rng.h>
#include <sigproto/session.h>
#include <sodium.h>

namespace emergency {

// Shared and constant, so a running build keeps these values even if the builder is destroyed. The
// barrier is only pointed to and has to outlive both.
struct EmergencyMaterialBuilder::Parts
{
    std::shared_ptr<core::KeyValueStore> keychain;
    core::session::PinOperationBarrier *barrier;
    std::shared_ptr<EmergencyAttemptGateway> preKeys;
    std::string accountId;
    std::string deviceId;
    // May be empty, which counts as still current. The clock has no such default: calling an empty
    // one throws, and `Build::current` then answers false.
    Current current;
    Clock clock;
};

namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;
using Parts = EmergencyMaterialBuilder::Parts;

// Goes into both the encrypted payload and the signed manifest, so changing it changes the bytes
// on both sides.
const char *const kPurpose = "vesk/emergency/1";

[[noreturn]] void fail(const char *code)
{
    throw EmergencyMaterialFailure(code);
}

// One pre-key from the prepare answer. It is matched to an instruction by recipient and key
// version together.
struct Reserved
{
    std::string recipientId;
    std::int64_t keyVersion = 0;
    std::int64_t keyId = 0;
    Json bundle;
};

struct Preparation
{
    // Filled on every normal return of `readPreparation`, which is why `withMaterial` dereferences
    // it without a test.
    std::optional<EmergencySettingsEnvelope> settings;
    EmergencyDeviceKeyCertificate certificate;
    std::vector<Reserved> keys;
};

// A member that must be a whole number; a real number or one past 64 bits is as wrong as text.
std::int64_t integerAt(const Json &object, const char *name)
{
    // A missing member makes `at` throw; `readPreparation` catches that and reports the same code
    // as for a wrong number.
    const auto value = jsonInteger(object.at(name));
    if (!value)
        fail("EMERGENCY_PREPARATION_INVALID");
    return *value;
}

// The prepare answer read member by member; anything off is one code.
Preparation readPreparation(const Json &answer, const std::string &accountId)
{
    try {
        const auto &settings = answer.at("settings");
        const auto &certificate = answer.at("settingsCertificate");
        const auto &keys = answer.at("keys");
        // The shapes and the limit of 500 keys are tested before any entry is read.
        if (!settings.is_object() || !certificate.is_object() || !keys.is_array()
            || keys.size() > 500)
            fail("EMERGENCY_PREPARATION_INVALID");
        std::vector<EmergencyTarget> targets;
        for (const auto &r : settings.at("recipients"))
            targets.emplace_back(r.at("recipientId").get<std::string>(),
                r.at("consentId").get<std::string>(), integerAt(r, "keyVersion"));
        EmergencySettingsContext context(accountId, targets, integerAt(settings, "revision"),
            settings.at("signerDeviceId").get<std::string>(), integerAt(settings, "signerSerial"));
        Preparation p;
        p.settings = EmergencySettingsEnvelope {std::move(context),
            settings.at("ciphertext").get<std::string>(),
            settings.at("manifest").get<std::string>(),
            settings.at("signature").get<std::string>()};
        p.certificate = {certificate.at("deviceId").get<std::string>(),
            integerAt(certificate, "serial"), integerAt(certificate, "rootVersion"),
            certificate.at("publicKey").get<std::string>(),
            certificate.at("certificate").get<std::string>(),
            certificate.at("rootSignature").get<std::string>()};
        std::set<std::string> recipients;
        for (const auto &k : keys) {
            Reserved reserved {k.at("recipientId").get<std::string>(), integerAt(k, "keyVersion"),
                integerAt(k, "keyId"), k.at("bundle")};
            validateEmergencyId(reserved.recipientId);
            // Allows 1 to 2^31 - 1; zero and negative ids are refused.
            if (reserved.keyId < 1 || reserved.keyId > 2'147'483'647)
                fail("EMERGENCY_PREPARATION_INVALID");
            EmergencyPreKeysApi::validateBundle(reserved.bundle);
            // Recipients must be unique even across key versions: two keys for one recipient with
            // versions 1 and 2 are refused.
            if (!recipients.insert(reserved.recipientId).second)
                fail("EMERGENCY_PREPARATION_INVALID");
            p.keys.push_back(std::move(reserved));
        }
        // Compares only the counts. With three recipients and three keys, one of them for a
        // stranger, this passes; the stranger's key then matches no instruction, and the packet
        // count at the end of `withMaterial` fails.
        if (p.keys.size() != p.settings->context.recipients().size())
            fail("EMERGENCY_PREPARATION_INVALID");
        return p;
    } catch (const EmergencyMaterialFailure &) {
        throw;
    } catch (const std::exception &) {
        fail("EMERGENCY_PREPARATION_INVALID");
    }
}

std::string sha256Hex(const sigproto::Bytes &bytes)
{
    return QCryptographicHash::hash(
        QByteArrayView(reinterpret_cast<const char *>(bytes.data()), qsizetype(bytes.size())),
        QCryptographicHash::Sha256)
        .toHex()
        .toStdString();
}

// One build: its attempt, its key and what it has made so far.
struct Build
{
    std::shared_ptr<const Parts> parts;
    pin::PinProtocolAttempt attempt;
    // The build's own copy. Collaborators get further copies, and `build` replaces this one when
    // the work ends, whether it succeeded or not.
    core::SecretBytes localKey;
    core::session::PinEnvelopeIdentity identity;
    // The attempt id without its hyphens, so `12ab-34cd` becomes `12ab34cd`. Payload, sender
    // address and manifest use this form, while the prepare request uses the original id.
    std::string attemptHex;
    // Set as the last act of `withMaterial`, so a half-built result is never seen here.
    std::optional<api::EmergencyMaterial> result;

    bool current() const
    {
        try {
            // The expiry is exclusive: at exactly `expiresAt` the attempt is already over. An
            // exception from either callback also counts as not current.
            return (!parts->current || parts->current()) && parts->clock() < attempt.expiresAt;
        } catch (...) {
            return false;
        }
    }
    void check() const
    {
        if (!current())
            fail("EMERGENCY_ATTEMPT_EXPIRED");
    }
    std::function<bool()> currentFunction(const std::shared_ptr<Build> &self) const
    {
        // Weak, so that a collaborator holding on to the function does not keep the build and its
        // key alive. Once the build is gone the answer is false.
        const std::weak_ptr<Build> weak = self;
        return [weak] {
            const auto build = weak.lock();
            return build && build->current();
        };
    }
};

// The payload: exactly ten members in this order, compact UTF-8.
std::string payloadOf(
    const Build &b, std::int64_t revision, const EmergencyInstruction &instruction)
{
    // An ordered object keeps the order of insertion, whereas the plain `Json` type would sort the
    // members by name.
    OrderedJson payload;
    payload["purpose"] = kPurpose;
    payload["account"] = b.parts->accountId;
    payload["device"] = b.parts->deviceId;
    payload["attempt"] = b.attemptHex;
    // The event carries the same value as the attempt.
    payload["event"] = b.attemptHex;
    payload["revision"] = revision;
    payload["recipient"] = instruction.target().recipientId();
    payload["recipientDevice"] = "account-store";
    payload["keyVersion"] = instruction.target().keyVersion();
    payload["instruction"] = instruction.text();
    return payload.dump();
}

// The alert for one recipient under a throw-away identity; nothing of it outlives the call but
// the message.
sigproto::CiphertextMessage sealFor(const Build &b, std::int64_t revision,
    const EmergencyInstruction &instruction, const Reserved &key)
{
    // State, plaintext and failure are declared outside the try block so that the wiping below it
    // can reach them on success and failure alike.
    sigproto::SystemRng rng;
    Json state;
    std::string plaintext;
    std::exception_ptr failure;
    std::optional<sigproto::CiphertextMessage> message;
    try {
        {
            // The inner scope ends the life of the serialized identity as soon as the store state
            // has been made from it.
            const auto serialized = sigproto::IdentityKeyPair::generate(rng).serialize();
            state = EmergencySignalStore::create(serialized.view());
        }
        EmergencySignalStore store(state);
        const sigproto::ProtocolAddress sender(
            b.parts->accountId + "/" + b.parts->deviceId + "/" + b.attemptHex, 1);
        // The session is kept and used under the recipient's address: that is whom it is with.
        const sigproto::ProtocolAddress recipient(
            instruction.target().recipientId() + "/account-store", 1);
        // The identity key is taken from the bundle as it is. `withMaterial` has to compare it
        // with the recipient's confirmed declaration before calling this method, because no such
        // test is made here.
        store.pin(EmergencySignalStore::addressKey(recipient),
            key.bundle.at("identityKey").get<std::string>());
        // Microseconds to whole milliseconds: 1,700,000,000,123,456 becomes 1,700,000,000,123.
        const sigproto::Timestamp now {
            static_cast<std::uint64_t>(b.parts->clock().microsecondsSinceEpoch() / 1000)};
        // Sets up the session that `encrypt` below needs, so the two cannot change places.
        sigproto::process_prekey_bundle(EmergencySignalStore::bundle(key.keyId, key.bundle),
            recipient, sender, store, store, now, rng);
        // Tested again after the key agreement, so an attempt that ran out meanwhile gets no
        // payload.
        b.check();
        plaintext = payloadOf(b, revision, instruction);
        message = sigproto::encrypt(
            {reinterpret_cast<const std::uint8_t *>(plaintext.data()), plaintext.size()}, recipient,
            sender, store, store, now, rng);
    } catch (...) {
        // Held back rather than let through, because the plaintext and the state must be wiped
        // first.
        failure = std::current_exception();
    }
    sodium_memzero(plaintext.data(), plaintext.size());
    // The throw-away identity and session keys are strings of the store object.
    wipeStrings(state);
    state = Json();
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const EmergencyMaterialFailure &) {
            // Keeps the code of an expired attempt; any other failure in here becomes a packet
            // failure.
            throw;
        } catch (...) {
            fail("EMERGENCY_PACKET_INVALID");
        }
    }
    return std::move(*message);
}

// Outside the coroutine below: g++ 12 destroys the temporaries of a braced list inside one twice.
OrderedJson targetEntry(const EmergencyTarget &target, std::string digest)
{
    // One manifest row. The recipient, the version and the 3 repeat what the packet carries, so a
    // change to the packet fields has to be made here too.
    return OrderedJson::array(
        {target.recipientId(), "account-store", target.keyVersion(), 3, std::move(digest)});
}

std::string manifestText(const std::string &accountId, const std::string &deviceId,
    const std::string &attemptHex, std::int64_t revision, const OrderedJson &targets)
{
    // An array, so position alone gives each value its meaning. The resulting text is signed byte
    // for byte, and reordering it would change what the signature covers.
    return OrderedJson::array({kPurpose, accountId, deviceId, attemptHex, revision, targets})
        .dump();
}

QCoro::Task<void> withMaterial(std::shared_ptr<Build> b, EmergencyPrivateStore::MaterialPtr own)
{
    // The reference stays valid across the waits because this coroutine holds `b`, which holds the
    // parts.
    const auto &parts = *b->parts;
    b->check();
    auto step1 = parts.preKeys->prepareAnswer(b->attempt.attemptId);
    const auto answer = co_await std::move(step1);
    b->check();
    const auto preparation = readPreparation(answer, parts.accountId);
    const auto &envelope = *preparation.settings;
    const auto &context = envelope.context;
    // Both libraries are awaited before their `instance()` is used further down.
    co_await EmergencyKeyTrust::create();
    co_await EmergencySettingsCrypto::create();
    b->check();
    const auto trust = EmergencyKeyTrust::instance();
    // The chain starts from the declaration this device holds itself: it yields the pinned root,
    // the root vouches for the certificate from the answer, and the certificate must carry the
    // serial named by the settings.
    const auto pinned = trust->acceptAuthenticatedDeclaration(own->declaration(), parts.accountId);
    const auto verified = trust->verifyDeviceCertificate(
        preparation.certificate, context.signerDeviceId(), *pinned);
    if (verified->certificate.serial != context.signerSerial())
        fail("EMERGENCY_SETTINGS_REJECTED");
    auto step2 = EmergencySettingsObservationStore::candidateObservation(
        parts.keychain, *parts.barrier, b->identity, b->localKey.copy(), b->currentFunction(b));
    const auto observation = co_await std::move(step2);
    b->check();
    // An earlier observation made under another root cannot be compared with these settings, so
    // the build stops.
    if (observation && observation->root != own->declaration().rootPublicKey)
        fail("EMERGENCY_SETTINGS_REJECTED");
    const auto signer = verified->publicKey();
    // The last observed revision goes along, or 0 when nothing has been observed yet.
    const auto instructions = EmergencySettingsCrypto::instance()->open(parts.accountId,
        own->settingsKey().view(), envelope, observation ? observation->revision : 0, signer);
    // One revision may have only one content. If revision 7 was observed with one digest, a
    // revision 7 with another is refused, while revision 8 is not compared here.
    if (observation && observation->revision == context.revision()
        && observation->digest != envelope.digest())
        fail("EMERGENCY_SETTINGS_REJECTED");

    api::EmergencyMaterial material;
    OrderedJson targets = OrderedJson::array();
    for (const auto &instruction : instructions) {
        b->check();
        const auto &target = instruction.target();
        const Reserved *key = nullptr;
        // Runs through all keys instead of stopping at the first match, so that a second match is
        // refused. The pointer stays valid because `preparation.keys` is not changed.
        for (const auto &reserved : preparation.keys) {
            if (reserved.recipientId == target.recipientId()
                && reserved.keyVersion == target.keyVersion()) {
                if (key)
                    fail("EMERGENCY_PREPARATION_INVALID");
                key = &reserved;
            }
        }
        // Not an error at this point; the count after the loop decides whether a reserved key was
        // left without a packet.
        if (!key)
            continue;
        auto step3 = EmergencyTrustStore::candidateIdentity(parts.keychain, *parts.barrier,
            b->identity, b->localKey.copy(), target.recipientId(), b->currentFunction(b));
        const auto recipient = co_await std::move(step3);
        b->check();
        if (!recipient)
            fail("EMERGENCY_RECIPIENT_UNCONFIRMED");
        const auto &declaration = recipient->declaration;
        // The stored contact, the settings and the reserved bundle must agree on account, key
        // version and identity key before anything is encrypted to that key.
        if (declaration.accountId != target.recipientId()
            || declaration.recipientKeyVersion != target.keyVersion()
            || key->bundle.value("identityKey", std::string()) != declaration.identityKey)
            fail("EMERGENCY_RECIPIENT_KEY_MOVED");
        const auto message = sealFor(*b, context.revision(), instruction, *key);
        b->check();
        // The limit applies to the raw message, before base64 makes it about a third longer.
        if (message.type != sigproto::CiphertextMessageType::PreKey
            || message.serialized.size() > EmergencyMaterialBuilder::kMaxPacket)
            fail("EMERGENCY_PACKET_INVALID");
        api::EmergencyPacket packet;
        packet.recipientId = target.recipientId();
        packet.keyVersion = target.keyVersion();
        packet.signalType = 3;
        packet.ciphertext = core::base64::encode(message.serialized);
        material.packets.push_back(std::move(packet));
        // Digest of the raw message, not of its base64 text. Rows are added in the same order as
        // the packets.
        targets.push_back(targetEntry(target, sha256Hex(message.serialized)));
    }
    // Every reserved key must have produced a packet; a partial set is not signed.
    if (material.packets.size() != preparation.keys.size())
        fail("EMERGENCY_PREPARATION_INVALID");
    const auto manifest
        = manifestText(parts.accountId, parts.deviceId, b->attemptHex, context.revision(), targets);
    // Only a view, so `manifest` has to stay unchanged until it is both signed and encoded.
    const std::span<const std::uint8_t> manifestBytes(
        reinterpret_cast<const std::uint8_t *>(manifest.data()), manifest.size());
    core::SecretBytes secretKey(crypto_sign_SECRETKEYBYTES);
    std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> publicKey {};
    const core::SecretBytes seed(own->deviceSeed().view());
    if (crypto_sign_seed_keypair(publicKey.data(), secretKey.data(), seed.data()) != 0)
        fail("EMERGENCY_BUILD_FAILED");
    // Last test before the signature, so an attempt that has run out is not signed for.
    b->check();
    std::array<std::uint8_t, crypto_sign_BYTES> signature {};
    crypto_sign_detached(
        signature.data(), nullptr, manifestBytes.data(), manifestBytes.size(), secretKey.data());
    material.manifest = core::base64::encode(manifestBytes);
    material.signature = core::base64::encode(signature);
    b->result = std::move(material);
}

// Every failure as one code: none of the collaborators' texts leaves the build.
const char *codeOf(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const EmergencyMaterialFailure &) {
        // Null tells `build` to rethrow the failure unchanged, as it already carries its own code.
        return nullptr;
    } catch (const core::session::PinProtocolFailure &f) {
        if (f.code() == "offline")
            return "EMERGENCY_OFFLINE";
        if (f.code() == "cancelled")
            return "EMERGENCY_ATTEMPT_EXPIRED";
        return "EMERGENCY_PREPARE_REFUSED";
    } catch (const EmergencyFormatError &f) {
        // These two texts point to the prepare answer; other format errors are put down to the
        // settings.
        if (f.message() == kUnconfirmedPreKeys || f.message() == kInvalidEmergencyId)
            return "EMERGENCY_PREPARATION_INVALID";
        return "EMERGENCY_SETTINGS_REJECTED";
    } catch (...) {
        return "EMERGENCY_BUILD_FAILED";
    }
}

} // namespace

EmergencyMaterialBuilder::EmergencyMaterialBuilder(std::shared_ptr<core::KeyValueStore> keychain,
    core::session::PinOperationBarrier &barrier, std::shared_ptr<EmergencyAttemptGateway> preKeys,
    std::string accountId, std::string deviceId, Current current, Clock clock)
    : m_parts(std::make_shared<Parts>(Parts {std::move(keychain), &barrier, std::move(preKeys),
        std::move(accountId), std::move(deviceId), std::move(current), std::move(clock)}))
{ }

QCoro::Task<api::EmergencyMaterial> EmergencyMaterialBuilder::build(
    pin::PinProtocolAttempt attempt, core::SecretBytes localKey) const
{
    const auto b = std::make_shared<Build>();
    b->parts = m_parts;
    b->attempt = attempt;
    // Shared by the body and the currency test, which may both run while this coroutine is
    // suspended.
    b->localKey = localKey.copy();
    // Member by member: g++ 12 destroys a braced temporary inside a coroutine twice.
    b->identity.accountId = m_parts->accountId;
    b->identity.deviceId = m_parts->deviceId;
    b->identity.revision = attempt.revision;
    b->identity.credentialId = attempt.credentialId;
    b->attemptHex = attempt.attemptId;
    std::erase(b->attemptHex, '-');
    std::exception_ptr failure;
    try {
        b->check();
        validateEmergencyId(attempt.attemptId);
        // The lambda only starts `withMaterial`, whose own frame holds `b` and the material, so
        // nothing depends on the lambda's captures after the first wait.
        const std::function<QCoro::Task<void>(EmergencyPrivateStore::MaterialPtr)> body =
            [b](EmergencyPrivateStore::MaterialPtr own) { return withMaterial(b, std::move(own)); };
        auto step = EmergencyPrivateStore::withCandidateMaterial(m_parts->keychain,
            *m_parts->barrier, b->identity, b->localKey.copy(), b->currentFunction(b), body);
        co_await std::move(step);
        b->check();
        // A normal return without a result means the body did not reach its end.
        if (!b->result)
            fail("EMERGENCY_BUILD_FAILED");
    } catch (...) {
        failure = std::current_exception();
    }
    // Done before any rethrow, so the build's key copy is dropped on both paths.
    b->localKey = core::SecretBytes();
    if (failure) {
        if (const auto code = codeOf(failure))
            throw EmergencyMaterialFailure(code);
        std::rethrow_exception(failure);
    }
    auto material = std::move(*b->result);
    co_return material;
}

} // namespace emergency
