/*
 * Answers the Signal library's key and session queries from one Json map, m_state, in which
 * records are kept as Base64 text and rebuilt on each load. create() fills the map with fresh
 * keys, bundle() turns a peer's public map into the library's form, and pin() or save_identity()
 * fixes the peer identity under "remote", against which later keys are compared. Through the
 * overrides the library erases used one-time keys and stores the session. These changes stay in
 * m_state, so the owner must persist state() afterwards or they are lost.
 */
#include "features/chats/data/signal_chat_store.h"

#include "core/encoding/base64.h"
#include "core/time/utc_time.h"
#include "features/chats/domain/chat_failure.h"

#include <mutex>
#include <set>
#include <sigproto/errors.h>
#include <sigproto/records.h>
#include <sigproto/rng.h>
#include <sodium.h>

namespace chats {

namespace {

const char *kKeyChanged = "Ключ собеседника изменился. Переписка заблокирована.";

std::string encode(std::span<const std::uint8_t> bytes)
{
    return core::base64::encode(bytes);
}

// Decoded bytes of a stored text; the buffer wipes itself.
sigproto::SecretBytes decodeField(const Json &state, const char *key)
{
    const auto it = state.find(key);
    if (it == state.end() || !it->is_string())
        throw core::FormatError(std::string("chat state without ") + key);
    auto bytes = core::base64::decode(it->get<std::string>());
    if (!bytes)
        throw core::FormatError(std::string("chat state with malformed ") + key);
    sigproto::SecretBytes secret {std::span<const std::uint8_t>(*bytes)};
    // The decoder's own buffer may hold a private key, so it is cleared once SecretBytes has its
    // copy.
    sodium_memzero(bytes->data(), bytes->size());
    return secret;
}

// Same checks as decodeField(), but with ordinary bytes and no wiping, as bundle fields are
// public.
sigproto::Bytes publicField(const Json &map, const char *key)
{
    const auto it = map.find(key);
    if (it == map.end() || !it->is_string())
        throw core::FormatError(std::string("bundle without ") + key);
    auto bytes = core::base64::decode(it->get<std::string>());
    if (!bytes)
        throw core::FormatError(std::string("bundle with malformed ") + key);
    return *bytes;
}

sigproto::Timestamp now()
{
    // Microseconds to milliseconds: 1,500,000 becomes 1500.
    return {static_cast<std::uint64_t>(core::UtcTime::now().microsecondsSinceEpoch() / 1000)};
}

// Whether the identity signed both pre-keys of the bundle. Every pass pins the same bundle
// again, so a bundle that verified is remembered for the process by its exact texts (Base64 is
// decoded strictly: one text, one byte string); any other bundle is verified.
bool bundleSigned(const sigproto::PublicKey &identity, const Json &map)
{
    static std::mutex lock;
    static std::set<std::string> verified;
    constexpr std::size_t kLimit = 256;
    std::string entry;
    for (const char *key : {"identityKey", "signedPreKey", "signedPreKeySignature", "kyberPreKey",
             "kyberPreKeySignature"}) {
        const auto it = map.find(key);
        if (it == map.end() || !it->is_string())
            throw core::FormatError(std::string("bundle without ") + key);
        const auto &text = it->get_ref<const std::string &>();
        // The size in front of each text keeps the joined entry unambiguous: without it "ab" and
        // "c" would give the same entry as "a" and "bc". identityKey is part of it because a
        // signature is good only for the key that made it.
        const auto size = static_cast<std::uint32_t>(text.size());
        entry.append(reinterpret_cast<const char *>(&size), sizeof size);
        entry.append(text);
    }
    {
        // The lock is dropped during verification so that signature checks do not hold up other
        // threads. Two threads may then verify the same bundle, and the second insert changes
        // nothing.
        const std::lock_guard guard(lock);
        if (verified.count(entry))
            return true;
    }
    if (!identity.verify(
            publicField(map, "signedPreKey"), publicField(map, "signedPreKeySignature"))
        || !identity.verify(
            publicField(map, "kyberPreKey"), publicField(map, "kyberPreKeySignature")))
        return false;
    const std::lock_guard guard(lock);
    // Clearing the full set bounds its memory; a forgotten bundle is merely verified again.
    // Bundles that fail are never stored.
    if (verified.size() >= kLimit)
        verified.clear();
    verified.insert(std::move(entry));
    return true;
}

bool samePinned(const Json &state, const sigproto::IdentityKey &key)
{
    const auto pinned = decodeField(state, "remote");
    const auto offered = key.serialize();
    // sodium_memcmp reads offered.size() bytes from both sides, so the sizes must be compared
    // first.
    return pinned.size() == offered.size()
        && sodium_memcmp(pinned.data(), offered.data(), offered.size()) == 0;
}

} // namespace

SignalChatStore SignalChatStore::create()
{
    sigproto::SystemRng rng;
    const auto identity = sigproto::IdentityKeyPair::generate(rng);
    const auto preKey = sigproto::KeyPair::generate(rng);
    const auto signedKey = sigproto::KeyPair::generate(rng);
    const auto timestamp = now();
    // Each pre-key gets id 1, the one id that bundle() announces and the load methods answer to.
    const sigproto::PreKeyRecord pre(sigproto::PreKeyId {1}, preKey);
    const auto signedPublic = signedKey.public_key.serialize();
    const sigproto::SignedPreKeyRecord signedRecord(
        sigproto::SignedPreKeyId {1}, timestamp, signedKey, identity.sign(signedPublic, rng));
    const auto kyber = sigproto::KyberPreKeyRecord::generate(
        sigproto::KyberPreKeyId {1}, timestamp, identity, rng);
    // randombytes_uniform(16380) gives 0 to 16379, so the id lies in 1 to 16380, the range
    // bundle() accepts.
    const auto registration = static_cast<std::int64_t>(randombytes_uniform(16380)) + 1;

    Json state = Json::object();
    state["version"] = 1;
    state["registration"] = registration;
    state["identity"] = encode(identity.serialize().view());
    state["pre"] = encode(pre.serialize().view());
    state["signed"] = encode(signedRecord.serialize().view());
    state["kyber"] = encode(kyber.serialize().view());
    state["cursor"] = 0;
    state["verified"] = false;
    // The half meant for the peer, under the names bundle() and pin() read. The entries outside
    // "public" include private keys and must not be sent with it.
    state["public"] = Json {{"registrationId", registration},
        {"identityKey", encode(identity.public_key().serialize())},
        {"preKey", encode(preKey.public_key.serialize())}, {"signedPreKey", encode(signedPublic)},
        {"signedPreKeySignature", encode(signedRecord.signature())},
        {"kyberPreKey", encode(kyber.public_key().serialize())},
        {"kyberPreKeySignature", encode(kyber.signature())}};
    return SignalChatStore(std::move(state));
}

sigproto::PreKeyBundle SignalChatStore::bundle(const ChatPublicKeys &keys)
{
    const auto &m = keys.map;
    const auto registration = m.find("registrationId");
    // The range is checked on the 64-bit value, so a negative or huge number is refused before the
    // narrowing to 32 bits below.
    if (registration == m.end() || !registration->is_number_integer()
        || registration->get<std::int64_t>() < 1 || registration->get<std::int64_t>() > 16380)
        throw core::FormatError("bundle without a valid registration id");
    return sigproto::PreKeyBundle {
        .registration_id = registration->get<std::uint32_t>(),
        .device_id = 1,
        .pre_key_id = sigproto::PreKeyId {1},
        .pre_key = sigproto::PublicKey::deserialize(publicField(m, "preKey")),
        .signed_pre_key_id = sigproto::SignedPreKeyId {1},
        .signed_pre_key = sigproto::PublicKey::deserialize(publicField(m, "signedPreKey")),
        .signed_pre_key_signature = publicField(m, "signedPreKeySignature"),
        .identity_key = sigproto::PublicKey::deserialize(publicField(m, "identityKey")),
        .kyber_pre_key_id = sigproto::KyberPreKeyId {1},
        .kyber_pre_key = sigproto::KemPublicKey::deserialize(publicField(m, "kyberPreKey")),
        .kyber_pre_key_signature = publicField(m, "kyberPreKeySignature"),
    };
}

void SignalChatStore::pin(const ChatPublicKeys &keys)
{
    const auto identity = sigproto::PublicKey::deserialize(publicField(keys.map, "identityKey"));
    if (!bundleSigned(identity, keys.map))
        throw ChatFailure("Подпись открытых ключей не прошла проверку.");
    // With no "remote" yet the first correctly signed identity is taken; from then on only the
    // same key passes, and pinning it again is harmless.
    if (m_state.contains("remote") && !samePinned(m_state, identity))
        throw ChatFailure(kKeyChanged, false, false, std::nullopt, "key_changed");
    m_state["remote"] = keys.identity();
}

sigproto::IdentityKeyPair SignalChatStore::identity_key_pair()
{
    return sigproto::IdentityKeyPair::deserialize(decodeField(m_state, "identity").view());
}

std::uint32_t SignalChatStore::local_registration_id()
{
    return m_state.at("registration").get<std::uint32_t>();
}

sigproto::IdentityChange SignalChatStore::save_identity(
    const sigproto::ProtocolAddress &, const sigproto::IdentityKey &key)
{
    // A pinned key is never replaced: a changed peer key stops the chat instead.
    if (m_state.contains("remote")) {
        if (!samePinned(m_state, key))
            throw ChatFailure(kKeyChanged, false, false, std::nullopt, "key_changed");
        return sigproto::IdentityChange::NewOrUnchanged;
    }
    // First contact without pin(): the key is taken as it comes and binds later calls.
    m_state["remote"] = encode(key.serialize());
    return sigproto::IdentityChange::NewOrUnchanged;
}

bool SignalChatStore::is_trusted_identity(
    const sigproto::ProtocolAddress &, const sigproto::IdentityKey &key, sigproto::Direction)
{
    // Agrees with save_identity(): before a pin every key is accepted, afterwards only the pinned
    // one, in both directions.
    return !m_state.contains("remote") || samePinned(m_state, key);
}

std::optional<sigproto::IdentityKey> SignalChatStore::get_identity(
    const sigproto::ProtocolAddress &)
{
    if (!m_state.contains("remote"))
        return std::nullopt;
    return sigproto::PublicKey::deserialize(decodeField(m_state, "remote").view());
}

std::optional<sigproto::PreKeyRecord> SignalChatStore::load_pre_key(sigproto::PreKeyId id)
{
    if (id.value != 1 || !m_state.contains("pre"))
        return std::nullopt;
    return sigproto::PreKeyRecord::deserialize(decodeField(m_state, "pre").view());
}

void SignalChatStore::remove_pre_key(sigproto::PreKeyId id)
{
    // Once erased, load_pre_key() finds nothing for id 1, so the key cannot serve a second
    // session. Its public half under "public" stays.
    if (id.value == 1)
        m_state.erase("pre");
}

std::optional<sigproto::SignedPreKeyRecord> SignalChatStore::load_signed_pre_key(
    sigproto::SignedPreKeyId id)
{
    // Unlike "pre" and "kyber", this record is not erased by any method of this class, so it can
    // answer repeatedly.
    if (id.value != 1 || !m_state.contains("signed"))
        return std::nullopt;
    return sigproto::SignedPreKeyRecord::deserialize(decodeField(m_state, "signed").view());
}

std::optional<sigproto::KyberPreKeyRecord> SignalChatStore::load_kyber_pre_key(
    sigproto::KyberPreKeyId id)
{
    if (id.value != 1 || !m_state.contains("kyber"))
        return std::nullopt;
    return sigproto::KyberPreKeyRecord::deserialize(decodeField(m_state, "kyber").view());
}

void SignalChatStore::mark_kyber_pre_key_used(
    sigproto::KyberPreKeyId kyberId, sigproto::SignedPreKeyId, const sigproto::PublicKey &)
{
    // Treated as one-time: the private record goes at first use, whichever signed pre-key and base
    // key came with it.
    if (kyberId.value == 1)
        m_state.erase("kyber");
}

std::optional<sigproto::SessionRecord> SignalChatStore::load_session(
    const sigproto::ProtocolAddress &)
{
    if (!m_state.contains("session"))
        return std::nullopt;
    return sigproto::SessionRecord::deserialize(decodeField(m_state, "session").view());
}

void SignalChatStore::store_session(
    const sigproto::ProtocolAddress &, const sigproto::SessionRecord &record)
{
    // Replaces the earlier record, so just the latest session state is kept. The first call also
    // turns containsSession() true.
    m_state["session"] = encode(record.serialize().view());
}

} // namespace chats
