/*
 * Keeps the key records of the signal protocol in one JSON object and offers them to the library
 * through its store callbacks. Records lie as Base64 text in named maps, keyed by key id or by
 * peer address. Generating a set fills four of these maps under one id; decrypting a message
 * removes the entries again through the callbacks. Peer keys are pinned on first use, and a
 * different key is refused until the pin is dropped. The methods work directly on that JSON state,
 * so each change shows in it at once.
 */
#include "features/emergency/crypto/emergency_signal_store.h"

#include "core/encoding/base64.h"
#include "core/time/utc_time.h"
#include "features/emergency/domain/emergency_failure.h"

#include <sigproto/errors.h>
#include <sigproto/records.h>
#include <sigproto/rng.h>
#include <sodium.h>

namespace emergency {
namespace {

using Json = nlohmann::json;

// A new state starts with all six maps, empty. The names are also the keys that map() is called
// with, so both have to agree.
const char *const kMaps[] = {"pre", "signed", "kyber", "public", "peers", "sessions"};

std::string encode(std::span<const std::uint8_t> bytes)
{
    return core::base64::encode(bytes);
}

// The Base64 text of a stored record as bytes that wipe themselves.
sigproto::SecretBytes decodeText(const Json &value)
{
    if (!value.is_string())
        throw core::FormatError("emergency signal member is not a text");
    auto bytes = core::base64::decode(value.get_ref<const std::string &>());
    if (!bytes)
        throw core::FormatError("emergency signal member is not Base64");
    // The bytes are copied into the self-wiping buffer first, and only then is the plain vector
    // zeroed.
    sigproto::SecretBytes secret {std::span<const std::uint8_t>(*bytes)};
    sodium_memzero(bytes->data(), bytes->size());
    return secret;
}

// An absent entry gives no value, while an entry that is present but malformed throws. A damaged
// record is thus not mistaken for a missing one.
std::optional<sigproto::SecretBytes> lookup(const Json &map, const std::string &key)
{
    const auto it = map.find(key);
    if (it == map.end())
        return std::nullopt;
    return decodeText(*it);
}

// Reads a member of a key bundle. Its faults are reported as EmergencyFormatError, unlike those of
// stored records, which give core::FormatError.
sigproto::Bytes publicField(const Json &map, const char *key)
{
    const auto it = map.find(key);
    if (it == map.end() || !it->is_string())
        throw EmergencyFormatError(kUnconfirmedKeys, std::string("bundle without ") + key);
    auto bytes = core::base64::decode(it->get_ref<const std::string &>());
    if (!bytes)
        throw EmergencyFormatError(kUnconfirmedKeys, std::string("bundle with malformed ") + key);
    return *bytes;
}

// Stores a serialized record as Base64 and wipes the serialization at once.
void put(Json &map, const std::string &key, sigproto::SecretBytes serialized)
{
    map[key] = encode(serialized.view());
}

sigproto::Timestamp now()
{
    // Microseconds become whole milliseconds: 1,700,000,000,123,456 turns into 1,700,000,000,123.
    return {static_cast<std::uint64_t>(core::UtcTime::now().microsecondsSinceEpoch() / 1000)};
}

bool sameText(const std::string &a, const std::string &b)
{
    // sodium_memcmp compares equal lengths only, hence the size test first. Its running time does
    // not depend on where the texts differ.
    return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

} // namespace

Json EmergencySignalStore::create(std::span<const std::uint8_t> identityKeyPair)
{
    Json state = Json::object();
    state["schema"] = 1;
    // randombytes_uniform gives 0 to 16379, so the id lies between 1 and 16380, the range that
    // bundle() and local_registration_id() accept.
    state["registration"] = static_cast<std::int64_t>(randombytes_uniform(16380)) + 1;
    state["identity"] = encode(identityKeyPair);
    for (const auto *name : kMaps)
        state[name] = Json::object();
    return state;
}

std::string EmergencySignalStore::addressKey(const sigproto::ProtocolAddress &address)
{
    // A peer named "a/b" with device id 1 is filed under "a/b/1". Sessions and pins use the same
    // form.
    return address.name() + "/" + std::to_string(address.device_id());
}

// Turns the JSON that generatePreKey returns back into the library's bundle type. One id stands
// for all three keys, because a set is generated under a single id.
sigproto::PreKeyBundle EmergencySignalStore::bundle(std::int64_t keyId, const Json &m)
{
    if (keyId < 1 || keyId > kMaxKeyId || !m.is_object())
        throw EmergencyFormatError(kUnconfirmedKeys, "bundle id or shape");
    const auto registration = m.find("registrationId");
    // The type is tested before the value is read, since get would throw a JSON exception on a
    // text.
    if (registration == m.end() || !registration->is_number_integer()
        || registration->get<std::int64_t>() < 1 || registration->get<std::int64_t>() > 16380)
        throw EmergencyFormatError(kUnconfirmedKeys, "bundle registration id");
    const auto id = static_cast<std::uint32_t>(keyId);
    return sigproto::PreKeyBundle {
        .registration_id = registration->get<std::uint32_t>(),
        .device_id = 1,
        .pre_key_id = sigproto::PreKeyId {id},
        .pre_key = sigproto::PublicKey::deserialize(publicField(m, "preKey")),
        .signed_pre_key_id = sigproto::SignedPreKeyId {id},
        .signed_pre_key = sigproto::PublicKey::deserialize(publicField(m, "signedPreKey")),
        .signed_pre_key_signature = publicField(m, "signedPreKeySignature"),
        .identity_key = sigproto::PublicKey::deserialize(publicField(m, "identityKey")),
        .kyber_pre_key_id = sigproto::KyberPreKeyId {id},
        .kyber_pre_key = sigproto::KemPublicKey::deserialize(publicField(m, "kyberPreKey")),
        .kyber_pre_key_signature = publicField(m, "kyberPreKeySignature"),
    };
}

// A missing or null map is created empty, so even a lookup can add a member to the state. Any
// other type is refused and not overwritten.
Json &EmergencySignalStore::map(const char *name)
{
    auto &value = m_signal[name];
    if (value.is_null())
        value = Json::object();
    if (!value.is_object())
        throw core::FormatError(std::string("emergency signal member ") + name);
    return value;
}

// Makes one set of three key pairs under a single id, stores the private records and returns the
// public half. All keys are generated and signed before the first map is written, so a failure
// during generation leaves no partial set.
Json EmergencySignalStore::generatePreKey(std::int64_t keyId)
{
    const auto key = std::to_string(keyId);
    // Repeats are looked for in the "public" map alone, which is why each set must have its entry
    // there.
    if (keyId < 1 || keyId > kMaxKeyId || map("public").contains(key))
        throw EmergencyFormatError(kRepeatedPreKey, "key id " + key);
    const auto identity = identity_key_pair();
    sigproto::SystemRng rng;
    const auto id = static_cast<std::uint32_t>(keyId);
    const auto preKey = sigproto::KeyPair::generate(rng);
    const auto signedKey = sigproto::KeyPair::generate(rng);
    const auto timestamp = now();
    const auto signedPublic = signedKey.public_key.serialize();
    // The identity key signs the serialized public key, the same bytes that go into the bundle.
    const sigproto::SignedPreKeyRecord signedRecord(
        sigproto::SignedPreKeyId {id}, timestamp, signedKey, identity.sign(signedPublic, rng));
    const auto kyber = sigproto::KyberPreKeyRecord::generate(
        sigproto::KyberPreKeyId {id}, timestamp, identity, rng);
    Json bundle = {{"registrationId", local_registration_id()},
        {"identityKey", encode(identity.public_key().serialize())},
        {"preKey", encode(preKey.public_key.serialize())}, {"signedPreKey", encode(signedPublic)},
        {"signedPreKeySignature", encode(signedRecord.signature())},
        {"kyberPreKey", encode(kyber.public_key().serialize())},
        {"kyberPreKeySignature", encode(kyber.signature())}};
    put(map("pre"), key, sigproto::PreKeyRecord(sigproto::PreKeyId {id}, preKey).serialize());
    put(map("signed"), key, signedRecord.serialize());
    put(map("kyber"), key, kyber.serialize());
    // Written last: if storing one of the records throws, the id is not yet taken and can be tried
    // again.
    map("public")[key] = bundle;
    return bundle;
}

// An unknown address is recorded, and the same key again changes nothing. A different key throws
// and leaves the old pin in place, as does a stored value that is not a text.
void EmergencySignalStore::pin(const std::string &address, const std::string &identityKey)
{
    auto &peers = map("peers");
    const auto it = peers.find(address);
    if (it != peers.end()
        && (!it->is_string() || !sameText(it->get_ref<const std::string &>(), identityKey)))
        throw EmergencyFormatError(kIdentityChanged, address);
    peers[address] = identityKey;
}

void EmergencySignalStore::deleteSession(const sigproto::ProtocolAddress &address)
{
    // Erasing an address that has no entry does nothing, so this may be called without a check.
    map("sessions").erase(addressKey(address));
}

void EmergencySignalStore::forget(const sigproto::ProtocolAddress &address)
{
    // Once the pin is gone, the next key seen for this address is accepted as new.
    map("peers").erase(addressKey(address));
}

sigproto::IdentityKeyPair EmergencySignalStore::identity_key_pair()
{
    const auto it = m_signal.find("identity");
    if (it == m_signal.end())
        throw core::FormatError("emergency signal without identity");
    // The decoded pair wipes itself on every path.
    const auto bytes = decodeText(*it);
    return sigproto::IdentityKeyPair::deserialize(bytes.view());
}

// The stored number is checked again on each read, so a damaged state is noticed before the id is
// used.
std::uint32_t EmergencySignalStore::local_registration_id()
{
    const auto it = m_signal.find("registration");
    if (it == m_signal.end() || !it->is_number_integer() || it->get<std::int64_t>() < 1
        || it->get<std::int64_t>() > 16380)
        throw core::FormatError("emergency signal registration");
    return it->get<std::uint32_t>();
}

sigproto::IdentityChange EmergencySignalStore::save_identity(
    const sigproto::ProtocolAddress &address, const sigproto::IdentityKey &key)
{
    // A changed key makes pin throw, so the return below is reached only for a new or an unchanged
    // one.
    pin(addressKey(address), encode(key.serialize()));
    return sigproto::IdentityChange::NewOrUnchanged;
}

bool EmergencySignalStore::is_trusted_identity(
    const sigproto::ProtocolAddress &address, const sigproto::IdentityKey &key, sigproto::Direction)
{
    const auto &peers = map("peers");
    const auto it = peers.find(addressKey(address));
    // An address without a pin is accepted, which makes the first key seen the one that later keys
    // are measured against. The direction plays no part.
    return it == peers.end()
        || (it->is_string()
            && sameText(it->get_ref<const std::string &>(), encode(key.serialize())));
}

std::optional<sigproto::IdentityKey> EmergencySignalStore::get_identity(
    const sigproto::ProtocolAddress &address)
{
    const auto bytes = lookup(map("peers"), addressKey(address));
    if (!bytes)
        return std::nullopt;
    return sigproto::PublicKey::deserialize(bytes->view());
}

std::optional<sigproto::PreKeyRecord> EmergencySignalStore::load_pre_key(sigproto::PreKeyId id)
{
    // No value here means that no key with this id is held, for instance because an earlier
    // message used it up.
    const auto bytes = lookup(map("pre"), std::to_string(id.value));
    if (!bytes)
        return std::nullopt;
    return sigproto::PreKeyRecord::deserialize(bytes->view());
}

void EmergencySignalStore::remove_pre_key(sigproto::PreKeyId id)
{
    // Removes only the one-time part. The other records of the set go in mark_kyber_pre_key_used,
    // so a set is gone completely only after both calls.
    map("pre").erase(std::to_string(id.value));
}

std::optional<sigproto::SignedPreKeyRecord> EmergencySignalStore::load_signed_pre_key(
    sigproto::SignedPreKeyId id)
{
    const auto bytes = lookup(map("signed"), std::to_string(id.value));
    if (!bytes)
        return std::nullopt;
    return sigproto::SignedPreKeyRecord::deserialize(bytes->view());
}

std::optional<sigproto::KyberPreKeyRecord> EmergencySignalStore::load_kyber_pre_key(
    sigproto::KyberPreKeyId id)
{
    const auto bytes = lookup(map("kyber"), std::to_string(id.value));
    if (!bytes)
        return std::nullopt;
    return sigproto::KyberPreKeyRecord::deserialize(bytes->view());
}

void EmergencySignalStore::mark_kyber_pre_key_used(
    sigproto::KyberPreKeyId kyberId, sigproto::SignedPreKeyId signedId, const sigproto::PublicKey &)
{
    // One set serves exactly one message, its signed part included.
    map("kyber").erase(std::to_string(kyberId.value));
    map("signed").erase(std::to_string(signedId.value));
    // The public entry has the same id as the Kyber key of its set, so that id finds it. Removing
    // it keeps the map limited to sets that are still unused.
    map("public").erase(std::to_string(kyberId.value));
}

std::optional<sigproto::SessionRecord> EmergencySignalStore::load_session(
    const sigproto::ProtocolAddress &address)
{
    // An address without a session gives no value; a stored text that can't be decoded throws.
    const auto bytes = lookup(map("sessions"), addressKey(address));
    if (!bytes)
        return std::nullopt;
    return sigproto::SessionRecord::deserialize(bytes->view());
}

void EmergencySignalStore::store_session(
    const sigproto::ProtocolAddress &address, const sigproto::SessionRecord &record)
{
    // Replaces an earlier session for the same address.
    put(map("sessions"), addressKey(address), record.serialize());
}

} // namespace emergency
