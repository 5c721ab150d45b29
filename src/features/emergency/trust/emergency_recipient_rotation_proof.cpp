/*
 * Walks the archived recipient key pairs from the device's own version up to the shared store's
 * active one and rebuilds a declaration for each. Both ends are tied to keys already held: the
 * first pair must equal the material's and the last the shared store's. The caller gets the
 * declarations by version, or an exception at the first break, so a partial chain is not returned.
 * Plain copies of secrets are wiped along the way, also when a check fails midway through the
 * parsed state.
 */
#include "features/emergency/trust/emergency_recipient_rotation_proof.h"

#include "core/encoding/base64.h"
#include "features/emergency/domain/emergency_bytes.h"
#include "features/emergency/domain/emergency_failure.h"
#include "features/emergency/domain/emergency_json.h"
#include "features/emergency/domain/emergency_own_keys.h"
#include "features/emergency/domain/emergency_own_material.h"
#include "features/emergency/domain/emergency_shared_keys.h"

#include <nlohmann/json.hpp>
#include <set>
#include <sodium.h>

namespace emergency {
namespace {

// Being noreturn, it ends the caller's path, which is why the code after each check can use
// iterators and pointers without an else.
[[noreturn]] void broken(const char *detail)
{
    throw EmergencyFormatError(kBrokenRotation, detail);
}

// The 69-byte pair of one archived version, as a secret copy.
core::SecretBytes archivedPair(const nlohmann::json &versions, std::int64_t version)
{
    // Archive versions are JSON object keys, so version 12 is looked up as the text "12".
    const auto entry = versions.find(std::to_string(version));
    if (entry == versions.end() || !entry->is_object())
        broken("archive entry");
    const auto signal = entry->find("signal");
    if (signal == entry->end() || !signal->is_object())
        broken("archive signal");
    const auto identity = signal->find("identity");
    // The length is bounded before decoding; 69 bytes take 92 base64 characters, so a valid pair
    // fits well within 128.
    if (identity == signal->end() || !identity->is_string()
        || identity->get_ref<const std::string &>().size() > 128)
        broken("archive identity");
    auto bytes = core::base64::decode(identity->get_ref<const std::string &>());
    if (!bytes || bytes->size() != EmergencyOwnMaterial::kRecipientKeyPairSize)
        broken("archive pair");
    core::SecretBytes pair(*bytes);
    // The decoded vector is an ordinary buffer and would leave the key pair in freed memory;
    // sodium_memzero is not optimised away.
    sodium_memzero(bytes->data(), bytes->size());
    return pair;
}

} // namespace

// With the material at version 3 and the store at 5, the archive must hold 3, 4 and 5; pair 3 must
// be the material's, pair 5 the store's, and three declarations come back.
EmergencyRecipientRotationProof::Declarations EmergencyRecipientRotationProof::verifyParts(
    bool storeDisposed, const std::shared_ptr<EmergencySharedKeys> &shared,
    core::SecretBytes receiverState, const std::string &rootPublicKey,
    const EmergencyOwnMaterial &material)
{
    if (storeDisposed || !shared || shared->disposed() || material.disposed())
        broken("disposed");
    // Secrets are compared in constant time; the account id and root public key are not secret, so
    // plain comparison does.
    if (shared->accountId() != material.accountId()
        || rootPublicKey != material.declaration().rootPublicKey
        || !constantTimeEqual(shared->rootSeed().view(), material.rootSeed().view())
        || !constantTimeEqual(shared->settingsKey().view(), material.settingsKey().view()))
        broken("other account keys");
    const auto from = material.recipientKeyVersion();
    const auto to = shared->activeVersion();
    if (to < from)
        broken("store behind");
    auto result = std::make_shared<std::map<std::int64_t, EmergencyIdentityDeclaration>>();
    // Without a rotation the receiver state is not read at all, and the material's own declaration
    // is the single entry.
    if (to == from) {
        if (!constantTimeEqual(
                shared->recipientKeyPair().view(), material.recipientKeyPair().view()))
            broken("same version, other pair");
        result->emplace(from, material.declaration());
        return result;
    }
    // The count includes both ends: from version 3, a store at 258 makes 256 versions and passes,
    // while 259 is refused. This also bounds the loop below.
    if (to - from + 1 > kMaxVersions)
        broken("too many versions");
    nlohmann::json state;
    // The parsed copy holds every archived key pair.
    const WipedJson wipe(state);
    // The wiping guard already stands, so the state is also cleared when parsing or a later check
    // throws.
    try {
        state = nlohmann::json::parse(receiverState.view().begin(), receiverState.view().end());
    } catch (const nlohmann::json::exception &) {
        broken("receiver state");
    }
    // The object test must come first, because value() throws on other JSON types. The null
    // default makes a missing field compare unequal instead of throwing.
    if (!state.is_object() || state.value("schema", nlohmann::json()) != 1
        || state.value("activeVersion", nlohmann::json()) != to)
        broken("receiver state header");
    // Versions outside the range may be present and are ignored; the count only rejects an archive
    // that is too small, and the loop still looks up each version.
    const auto versions = state.find("versions");
    if (versions == state.end() || !versions->is_object()
        || std::int64_t(versions->size()) < to - from + 1)
        broken("receiver state versions");
    std::set<std::string> identityKeys;
    const auto keys = EmergencyOwnKeys::instance();
    for (auto version = from; version <= to; ++version) {
        const auto pair = archivedPair(*versions, version);
        if (version == from && !constantTimeEqual(pair.view(), material.recipientKeyPair().view()))
            broken("archive start");
        if (version == to && !constantTimeEqual(pair.view(), shared->recipientKeyPair().view()))
            broken("archive end");
        // Between rounds only the pair and the version change; the other inputs are the device's
        // own. Of the rebuilt material only the declaration is kept.
        std::shared_ptr<EmergencyOwnMaterial> rebuilt;
        try {
            rebuilt = keys->restore(material.accountId(), material.deviceId(),
                material.settingsKey().view(), pair.view(), material.rootSeed().view(),
                material.deviceSeed().view(), version, material.serial());
        } catch (const EmergencyFormatError &) {
            broken("archived pair");
        }
        const auto declaration = rebuilt->declaration();
        // The declaration was copied out above, so the rebuilt secrets can be dropped before the
        // next check, which may throw.
        rebuilt->dispose();
        // The set covers the whole chain, so a key used at version 3 and again at 5 is caught, not
        // just a repeat in neighbouring versions.
        if (!identityKeys.insert(declaration.identityKey).second)
            broken("identity key repeated");
        result->emplace(version, declaration);
    }
    return result;
}

} // namespace emergency
