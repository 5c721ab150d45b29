// In-memory stores for tests and the peer tool.
#include <sigproto/in_memory_store.h>

namespace sigproto {

// Keeps identities, pre-keys, signed pre-keys, Kyber pre-keys and sessions in in-memory
// containers, keyed by address or record id. Loads return a copy, or nullopt when nothing is
// stored, so a changed session or record takes effect only once it is stored again. Storing a
// record under an existing key replaces it. publish_pre_keys() ties the parts together: it makes
// fresh keys, stores their records and returns the matching public bundle.
InMemorySignalStore::InMemorySignalStore(IdentityKeyPair identity, std::uint32_t registration_id)
    : m_identity(std::move(identity))
    , m_registration_id(registration_id)
{ }

IdentityChange InMemorySignalStore::save_identity(
    const ProtocolAddress &address, const IdentityKey &key)
{
    // A first key for an address and a repeat of the stored key give the same answer; only a
    // different key overwrites the entry and reports ReplacedExisting.
    auto it = m_identities.find(address);
    if (it == m_identities.end()) {
        m_identities.emplace(address, key);
        return IdentityChange::NewOrUnchanged;
    }
    if (it->second == key)
        return IdentityChange::NewOrUnchanged;
    it->second = key;
    return IdentityChange::ReplacedExisting;
}

bool InMemorySignalStore::is_trusted_identity(
    const ProtocolAddress &address, const IdentityKey &key, Direction)
{
    // The refusal flag overrides everything, even a key that matches. Otherwise an address without
    // a stored key is accepted on first use, and a known one must present the same key. The
    // direction plays no part, and nothing is saved here; that is left to save_identity().
    if (m_refuse_all)
        return false;
    auto it = m_identities.find(address);
    return it == m_identities.end() || it->second == key;
}

std::optional<IdentityKey> InMemorySignalStore::get_identity(const ProtocolAddress &address)
{
    auto it = m_identities.find(address);
    if (it == m_identities.end())
        return std::nullopt;
    return it->second;
}

std::optional<PreKeyRecord> InMemorySignalStore::load_pre_key(PreKeyId id)
{
    auto it = m_pre_keys.find(id);
    if (it == m_pre_keys.end())
        return std::nullopt;
    return it->second;
}

void InMemorySignalStore::remove_pre_key(PreKeyId id)
{
    // Erasing an id that is not stored does nothing, so removing twice is harmless.
    m_pre_keys.erase(id);
}

void InMemorySignalStore::store_pre_key(const PreKeyRecord &record)
{
    m_pre_keys.insert_or_assign(record.id(), record);
}

std::optional<SignedPreKeyRecord> InMemorySignalStore::load_signed_pre_key(SignedPreKeyId id)
{
    auto it = m_signed.find(id);
    if (it == m_signed.end())
        return std::nullopt;
    return it->second;
}

void InMemorySignalStore::store_signed_pre_key(const SignedPreKeyRecord &record)
{
    m_signed.insert_or_assign(record.id(), record);
}

std::optional<KyberPreKeyRecord> InMemorySignalStore::load_kyber_pre_key(KyberPreKeyId id)
{
    auto it = m_kyber.find(id);
    if (it == m_kyber.end())
        return std::nullopt;
    return it->second;
}

void InMemorySignalStore::mark_kyber_pre_key_used(
    KyberPreKeyId kyber_id, SignedPreKeyId signed_id, const PublicKey &base_key)
{
    // Appends the use to a list and leaves the record in m_kyber, so the same Kyber key can still
    // be loaded afterwards.
    m_kyber_uses.push_back({kyber_id, signed_id, base_key});
}

void InMemorySignalStore::store_kyber_pre_key(const KyberPreKeyRecord &record)
{
    m_kyber.insert_or_assign(record.id(), record);
}

std::optional<SessionRecord> InMemorySignalStore::load_session(const ProtocolAddress &address)
{
    auto it = m_sessions.find(address);
    if (it == m_sessions.end())
        return std::nullopt;
    return it->second;
}

void InMemorySignalStore::store_session(const ProtocolAddress &address, const SessionRecord &record)
{
    m_sessions.insert_or_assign(address, record);
}

// Uses the one id for all three records. They go into the store before the bundle is returned, so
// a message built from the bundle finds its private keys here. Calling again with the same id
// replaces the earlier records.
PreKeyBundle InMemorySignalStore::publish_pre_keys(
    std::uint32_t id, Timestamp now, Rng &rng, bool with_one_time)
{
    const auto signed_pair = KeyPair::generate(rng);
    const auto one_time = KeyPair::generate(rng);
    const auto kyber = KyberPreKeyRecord::generate(KyberPreKeyId {id}, now, m_identity, rng);
    // Signs the serialized form of the public key, which is what the receiver of the bundle has to
    // verify against the identity key.
    const auto signature = m_identity.sign(signed_pair.public_key.serialize(), rng);
    store_signed_pre_key(SignedPreKeyRecord(SignedPreKeyId {id}, now, signed_pair, signature));
    store_kyber_pre_key(kyber);
    store_pre_key(PreKeyRecord(PreKeyId {id}, one_time));
    // The one-time id and key are set or left out together. The record itself is stored in both
    // cases.
    return {.registration_id = m_registration_id,
        .device_id = 1,
        .pre_key_id = with_one_time ? std::optional(PreKeyId {id}) : std::nullopt,
        .pre_key = with_one_time ? std::optional(one_time.public_key) : std::nullopt,
        .signed_pre_key_id = SignedPreKeyId {id},
        .signed_pre_key = signed_pair.public_key,
        .signed_pre_key_signature = signature,
        .identity_key = m_identity.public_key(),
        .kyber_pre_key_id = KyberPreKeyId {id},
        .kyber_pre_key = kyber.public_key(),
        .kyber_pre_key_signature = kyber.signature()};
}

} // namespace sigproto
