// All five stores in memory, for tests and tools. Identities are trusted on first use and then only
// while they equal the saved key, as libsignal's reference store does.
#pragma once

#include <map>
#include <sigproto/bundle.h>
#include <sigproto/rng.h>
#include <sigproto/stores.h>
#include <tuple>
#include <vector>

namespace sigproto {

class InMemorySignalStore final : public IdentityKeyStore,
                                  public PreKeyStore,
                                  public SignedPreKeyStore,
                                  public KyberPreKeyStore,
                                  public SessionStore
{
public:
    InMemorySignalStore(IdentityKeyPair identity, std::uint32_t registration_id);

    IdentityKeyPair identity_key_pair() override { return m_identity; }
    std::uint32_t local_registration_id() override { return m_registration_id; }
    IdentityChange save_identity(const ProtocolAddress &address, const IdentityKey &key) override;
    bool is_trusted_identity(
        const ProtocolAddress &address, const IdentityKey &key, Direction direction) override;
    std::optional<IdentityKey> get_identity(const ProtocolAddress &address) override;

    std::optional<PreKeyRecord> load_pre_key(PreKeyId id) override;
    void remove_pre_key(PreKeyId id) override;
    void store_pre_key(const PreKeyRecord &record);

    std::optional<SignedPreKeyRecord> load_signed_pre_key(SignedPreKeyId id) override;
    void store_signed_pre_key(const SignedPreKeyRecord &record);

    std::optional<KyberPreKeyRecord> load_kyber_pre_key(KyberPreKeyId id) override;
    void mark_kyber_pre_key_used(
        KyberPreKeyId kyber_id, SignedPreKeyId signed_id, const PublicKey &base_key) override;
    void store_kyber_pre_key(const KyberPreKeyRecord &record);

    std::optional<SessionRecord> load_session(const ProtocolAddress &address) override;
    void store_session(const ProtocolAddress &address, const SessionRecord &record) override;

    // Generates fresh signed, Kyber and one-time pre-keys under one id, keeps them all, and returns
    // the bundle a peer would fetch for device 1 (without the one-time key unless asked), so tests
    // can see that a key left out of the bundle is never consumed.
    PreKeyBundle publish_pre_keys(
        std::uint32_t id, Timestamp now, Rng &rng, bool with_one_time = true);

    // What mark_kyber_pre_key_used was told, in order: for tests comparing store side effects.
    struct KyberUse
    {
        KyberPreKeyId kyber_id;
        SignedPreKeyId signed_id;
        PublicKey base_key;
    };
    const std::vector<KyberUse> &kyber_uses() const { return m_kyber_uses; }
    // Refuse every identity (tests of UntrustedIdentity) or go back to trust on first use.
    void set_refuse_all_identities(bool refuse) { m_refuse_all = refuse; }

    // Everything held, as libsignal-serialized bytes keyed by id or address.
    const std::map<ProtocolAddress, IdentityKey> &identities() const { return m_identities; }
    const std::map<ProtocolAddress, SessionRecord> &sessions() const { return m_sessions; }
    const std::map<PreKeyId, PreKeyRecord> &pre_keys() const { return m_pre_keys; }
    const std::map<SignedPreKeyId, SignedPreKeyRecord> &signed_pre_keys() const { return m_signed; }
    const std::map<KyberPreKeyId, KyberPreKeyRecord> &kyber_pre_keys() const { return m_kyber; }

private:
    IdentityKeyPair m_identity;
    std::uint32_t m_registration_id;
    bool m_refuse_all = false;
    std::map<ProtocolAddress, IdentityKey> m_identities;
    std::map<ProtocolAddress, SessionRecord> m_sessions;
    std::map<PreKeyId, PreKeyRecord> m_pre_keys;
    std::map<SignedPreKeyId, SignedPreKeyRecord> m_signed;
    std::map<KyberPreKeyId, KyberPreKeyRecord> m_kyber;
    std::vector<KyberUse> m_kyber_uses;
};

} // namespace sigproto
