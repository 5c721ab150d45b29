/*
 * Seals and opens an encrypted copy of an account's shared emergency keys, together with its peer
 * trust and receiver state. Sealing writes the fields into a body, appends an Ed25519 signature
 * made from the account's root seed, and encrypts both under a key derived from the history key.
 * Opening undoes these steps and hands over an object that holds the secrets until it is disposed.
 * Both directions build the same context from account, generation and version, and both repeat one
 * state check around the work, so a session that ends meanwhile yields no result.
 */
#include "features/emergency/crypto/emergency_account_snapshot.h"

#include "core/encoding/base64.h"
#include "features/emergency/crypto/emergency_account_body.h"
#include "features/emergency/domain/emergency_failure.h"
#include "features/emergency/domain/emergency_id.h"
#include "features/emergency/domain/emergency_own_keys.h"
#include "features/emergency/domain/emergency_own_material.h"
#include "features/emergency/domain/emergency_shared_keys.h"
#include "features/history/crypto/history_crypto.h"
#include "features/history/crypto/history_key.h"
#include "features/pin/application/pin_session.h"

#include <algorithm>
#include <sodium.h>

namespace emergency {
namespace {

// Generations run from 1 to 2^31 - 1; checkCurrent refuses a history key outside that range.
constexpr std::int64_t kMaxGeneration = 2'147'483'647;
constexpr std::size_t kMaxSealed = 20'971'520;
constexpr std::size_t kMinSealed = account_body::kMinPlaintext + 40; // 250
// The Base64 length of kMaxSealed bytes: 20,971,520 bytes make 6,990,507 groups of up to three, at
// four characters each. The two limits have to change together, or open would refuse text that
// seal had produced.
constexpr std::size_t kMaxText = 27'962'028;

// Turns the throwing validator into a yes or no, so that it fits into one condition. A
// core::Failure counts as no; other exceptions pass through.
bool emergencyId(const std::string &text)
{
    try {
        validateEmergencyId(text);
        return true;
    } catch (const core::Failure &) {
        return false;
    }
}

// An empty span counts as all zero, because all_of holds for no elements. The caller tests the
// length first.
bool allZero(std::span<const std::uint8_t> bytes)
{
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// The current-state check: made first, last and before a result leaves.
void checkCurrent(const std::function<bool()> &current, const history::HistoryKey &historyKey,
    const std::shared_ptr<pin::PinSession> &session, std::int64_t version)
{
    const auto &account = historyKey.accountId();
    // The order of the terms matters: the callback is tested before it is called, and the session
    // before it is read. The session has to name the history key's account twice, by itself and
    // through its identity.
    bool ok = emergencyId(account) && current && current() && session && session->valid()
        && session->identity() && session->identity()->accountId == account
        && session->accountId() == account && historyKey.generation() >= 1
        && historyKey.generation() <= kMaxGeneration && version >= 1
        && emergencyId(session->identity()->deviceId);
    // The key is exported only once the other conditions hold.
    if (ok) {
        const auto exported = historyKey.exportForLink(); // wiped when it goes
        ok = exported.size() == 32 && !allZero(exported.view());
    }
    if (!ok)
        throw EmergencyAccountSnapshotFailure();
}

// The label carries the account and the generation, so the derived key depends on both as well as
// on the history key. Seal and open must both take their key from here, or they would not arrive
// at the same one.
core::SecretBytes storeKey(
    const history::HistoryCrypto &crypto, const history::HistoryKey &historyKey)
{
    const auto exported = historyKey.exportForLink();
    return crypto.derive(
        exported.view(), account_body::keyLabel(historyKey.accountId(), historyKey.generation()));
}

} // namespace

VerifiedEmergencyAccountSnapshot::VerifiedEmergencyAccountSnapshot(
    std::shared_ptr<EmergencySharedKeys> sharedKeys, core::SecretBytes peerTrust,
    core::SecretBytes receiverState, std::int64_t generation, std::int64_t version,
    std::string rootPublicKey, std::string digest)
    : m_sharedKeys(std::move(sharedKeys))
    , m_peerTrust(std::move(peerTrust))
    , m_receiverState(std::move(receiverState))
    , m_generation(generation)
    , m_version(version)
    , m_rootPublicKey(std::move(rootPublicKey))
    , m_digest(std::move(digest))
{ }

VerifiedEmergencyAccountSnapshot::~VerifiedEmergencyAccountSnapshot()
{
    dispose();
}

// The shared keys are disposed even while others still hold the pointer from sharedKeys(), so
// readers must be done with them by then; the destructor has the same effect. The byte fields are
// zeroed but keep their length: afterwards peerTrust() returns zeros, not an empty value.
void VerifiedEmergencyAccountSnapshot::dispose()
{
    if (m_disposed)
        return;
    // Set first, so that the destructor's call after an explicit one does nothing.
    m_disposed = true;
    if (m_sharedKeys)
        m_sharedKeys->dispose();
    if (!m_peerTrust.empty())
        sodium_memzero(m_peerTrust.data(), m_peerTrust.size());
    if (!m_receiverState.empty())
        sodium_memzero(m_receiverState.data(), m_receiverState.size());
}

EmergencyAccountSnapshot::EmergencyAccountSnapshot(
    std::shared_ptr<history::HistoryCrypto> crypto, std::shared_ptr<EmergencyOwnKeys> keys)
    : m_crypto(std::move(crypto))
    , m_keys(std::move(keys))
{ }

QCoro::Task<std::shared_ptr<EmergencyAccountSnapshot>> EmergencyAccountSnapshot::create()
{
    auto crypto = co_await history::HistoryCrypto::create();
    // sodium_init returns 1 when the library is already set up, so only a negative result is a
    // failure.
    if (sodium_init() < 0)
        throw EmergencyAccountSnapshotFailure();
    auto keys = co_await EmergencyOwnKeys::create();
    co_return std::make_shared<EmergencyAccountSnapshot>(std::move(crypto), std::move(keys));
}

// The state is checked before any key is read, after the encryption, and once more just before the
// text is returned. Inside the try block every standard exception becomes the one failure type, so
// a caller can't tell the causes apart.
std::string EmergencyAccountSnapshot::seal(const std::function<bool()> &current,
    const history::HistoryKey &historyKey, std::span<const std::uint8_t> peerTrust,
    std::optional<std::span<const std::uint8_t>> receiverState,
    const std::shared_ptr<pin::PinSession> &session, const EmergencySharedKeys &sharedKeys,
    std::int64_t version) const
{
    checkCurrent(current, historyKey, session, version);
    const auto state = receiverState.value_or(std::span<const std::uint8_t>());
    std::vector<std::uint8_t> sealed;
    try {
        if (sharedKeys.disposed() || sharedKeys.accountId() != historyKey.accountId()
            || peerTrust.size() > account_body::kMaxPeerTrust
            || state.size() > account_body::kMaxReceiverState)
            throw EmergencyAccountSnapshotFailure();
        // Only a valid account root may sign: deriving this device's material proves it.
        m_keys->generateForShared(sharedKeys, session->identity()->deviceId)->dispose();
        auto body = account_body::write({static_cast<std::uint64_t>(sharedKeys.activeVersion()),
            sharedKeys.settingsKey().view(), sharedKeys.rootSeed().view(),
            sharedKeys.recipientKeyPair().view(), peerTrust, state});
        // The context is used twice, in the signed message and as associated data of the
        // encryption. A copy sealed for version 5 therefore can't be opened as version 6.
        const auto context
            = account_body::context(historyKey.accountId(), historyKey.generation(), version);
        const auto message = account_body::signedMessage(context, body.view());
        // The plaintext is the body followed by its 64-byte signature. The body may be cleared
        // only after the message and this copy have been made from it.
        core::SecretBytes plaintext(body.size() + account_body::kSignatureSize);
        std::copy(body.view().begin(), body.view().end(), plaintext.data());
        body.clear();
        {
            // The block ends the life of the seed and the signing key before the encryption
            // starts. libsodium expands the 32-byte seed into the 64-byte secret key that it signs
            // with.
            const auto seed = sharedKeys.rootSeed().copy();
            core::SecretBytes secret(crypto_sign_SECRETKEYBYTES);
            std::uint8_t publicKey[crypto_sign_PUBLICKEYBYTES];
            if (crypto_sign_seed_keypair(publicKey, secret.data(), seed.data()) != 0
                || crypto_sign_detached(plaintext.data() + plaintext.size() - 64, nullptr,
                       message.data(), message.size(), secret.data())
                    != 0)
                throw EmergencyAccountSnapshotFailure();
        }
        const auto key = storeKey(*m_crypto, historyKey);
        sealed = m_crypto->seal(key.view(), plaintext.view(), context);
        checkCurrent(current, historyKey, session, version);
        // Open applies the same limit, so a larger blob could not be read back.
        if (sealed.size() > kMaxSealed)
            throw EmergencyAccountSnapshotFailure();
    } catch (const EmergencyAccountSnapshotFailure &) {
        throw;
    } catch (const std::exception &) {
        throw EmergencyAccountSnapshotFailure();
    }
    checkCurrent(current, historyKey, session, version);
    return core::base64::encode(sealed);
}

// The checks run in the order text length, sealed length, decryption, field layout, root key,
// signature. The shared keys exist from the middle of this on, so their pointer lives outside the
// try block, where the handler can reach it.
std::unique_ptr<VerifiedEmergencyAccountSnapshot> EmergencyAccountSnapshot::open(
    const std::string &ciphertext, const std::function<bool()> &current,
    const history::HistoryKey &historyKey, const std::string &rootPublicKey,
    const std::shared_ptr<pin::PinSession> &session, std::int64_t version) const
{
    checkCurrent(current, historyKey, session, version);
    std::unique_ptr<VerifiedEmergencyAccountSnapshot> verified;
    std::shared_ptr<EmergencySharedKeys> shared;
    try {
        // Tested before decoding, so that oversized text costs no further memory.
        if (ciphertext.size() > kMaxText)
            throw EmergencyAccountSnapshotFailure();
        const auto sealed = core::base64::decode(ciphertext); // canonical only
        if (!sealed || sealed->size() < kMinSealed || sealed->size() > kMaxSealed)
            throw EmergencyAccountSnapshotFailure();
        const auto context
            = account_body::context(historyKey.accountId(), historyKey.generation(), version);
        const auto key = storeKey(*m_crypto, historyKey);
        const auto plaintext = m_crypto->open(key.view(), *sealed, context);
        const auto fields = account_body::read(plaintext.view());
        // The body holds the version unsigned. A value such as 2^63 would turn negative in the
        // cast below.
        if (!fields || fields->activeVersion > std::uint64_t(INT64_MAX))
            throw EmergencyAccountSnapshotFailure();
        shared = EmergencySharedKeys::fromBytes(historyKey.accountId(), fields->settingsKey,
            fields->recipientKeyPair, static_cast<std::int64_t>(fields->activeVersion),
            fields->rootSeed);
        {
            const auto material = m_keys->generateForShared(*shared, session->identity()->deviceId);
            // The comparison comes before dispose and the refusal after it, so the material is
            // disposed on both outcomes.
            const bool sameRoot = material->declaration().rootPublicKey == rootPublicKey;
            material->dispose();
            if (!sameRoot)
                throw EmergencyAccountSnapshotFailure();
        }
        const auto root = core::base64::decode(rootPublicKey);
        // The signature is the tail of the plaintext. The signed message is rebuilt from the rest
        // and this call's own context, just as seal built it.
        const auto bodySize = plaintext.size() - account_body::kSignatureSize;
        const auto message = account_body::signedMessage(context, plaintext.view().first(bodySize));
        if (!root || root->size() != crypto_sign_PUBLICKEYBYTES
            || crypto_sign_verify_detached(
                   plaintext.data() + bodySize, message.data(), message.size(), root->data())
                != 0)
            throw EmergencyAccountSnapshotFailure();
        checkCurrent(current, historyKey, session, version);
        std::uint8_t digest[crypto_generichash_BYTES];
        crypto_generichash(digest, sizeof digest, plaintext.data(), plaintext.size(), nullptr, 0);
        // The pointer to the keys is copied, not moved, so the handler below can still dispose
        // them if building the result fails.
        verified = std::make_unique<VerifiedEmergencyAccountSnapshot>(shared,
            core::SecretBytes(fields->peerTrust), core::SecretBytes(fields->receiverState),
            historyKey.generation(), version, rootPublicKey,
            core::base64::encode(std::span<const std::uint8_t>(digest, sizeof digest)));
    } catch (const std::exception &) {
        if (shared)
            shared->dispose();
        throw EmergencyAccountSnapshotFailure();
    }
    try {
        checkCurrent(current, historyKey, session, version);
    } catch (...) {
        // From here on the result holds the keys and is disposed as a whole. Catching everything
        // also covers whatever the caller's callback may throw.
        verified->dispose();
        throw;
    }
    return verified;
}

} // namespace emergency
