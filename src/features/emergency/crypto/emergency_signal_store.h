#pragma once

// The alert feature's Signal store over one JSON object, the "signal" object: many one-time
// pre-key sets by id, their public bundles until consumed, pinned identities and sessions by
// address ("<name>/<device>"). The object stays a plain JSON map of texts, numbers and maps, so
// it travels inside the receiver state unchanged. On the sending side a throw-away object serves
// one recipient; on the receiving side it is one key version's entry of the receiver state.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <sigproto/bundle.h>
#include <sigproto/stores.h>
#include <span>
#include <string>

namespace emergency {

inline constexpr const char *kRepeatedPreKey = "Повторный аварийный prekey.";
inline constexpr const char *kIdentityChanged = "Аварийная identity изменилась.";

class EmergencySignalStore final : public sigproto::IdentityKeyStore,
                                   public sigproto::PreKeyStore,
                                   public sigproto::SignedPreKeyStore,
                                   public sigproto::KyberPreKeyStore,
                                   public sigproto::SessionStore
{
public:
    static constexpr std::int64_t kMaxKeyId = 2'147'483'647;

    // A new signal object for a serialized identity key pair: schema 1, a random registration id
    // from 1 to 16380 and six empty maps.
    static nlohmann::json create(std::span<const std::uint8_t> identityKeyPair);
    // The library's bundle of a public bundle map, every id equal to `keyId`, device 1.
    static sigproto::PreKeyBundle bundle(std::int64_t keyId, const nlohmann::json &publicBundle);
    // "<name>/<device>", the form every map of the object is keyed by.
    static std::string addressKey(const sigproto::ProtocolAddress &address);

    // Works on `signal` in place; the caller keeps it alive.
    explicit EmergencySignalStore(nlohmann::json &signal)
        : m_signal(signal)
    { }

    // A fresh one-time, signed and Kyber set under `keyId`; returns its public bundle.
    nlohmann::json generatePreKey(std::int64_t keyId);
    void pin(const std::string &address, const std::string &identityKey);
    void deleteSession(const sigproto::ProtocolAddress &address);
    // Forgets the address's pinned identity: a sender identity serves exactly one message.
    void forget(const sigproto::ProtocolAddress &address);

    sigproto::IdentityKeyPair identity_key_pair() override;
    std::uint32_t local_registration_id() override;
    sigproto::IdentityChange save_identity(
        const sigproto::ProtocolAddress &address, const sigproto::IdentityKey &key) override;
    bool is_trusted_identity(const sigproto::ProtocolAddress &address,
        const sigproto::IdentityKey &key, sigproto::Direction direction) override;
    std::optional<sigproto::IdentityKey> get_identity(
        const sigproto::ProtocolAddress &address) override;
    std::optional<sigproto::PreKeyRecord> load_pre_key(sigproto::PreKeyId id) override;
    void remove_pre_key(sigproto::PreKeyId id) override;
    std::optional<sigproto::SignedPreKeyRecord> load_signed_pre_key(
        sigproto::SignedPreKeyId id) override;
    std::optional<sigproto::KyberPreKeyRecord> load_kyber_pre_key(
        sigproto::KyberPreKeyId id) override;
    void mark_kyber_pre_key_used(sigproto::KyberPreKeyId kyberId, sigproto::SignedPreKeyId signedId,
        const sigproto::PublicKey &baseKey) override;
    std::optional<sigproto::SessionRecord> load_session(
        const sigproto::ProtocolAddress &address) override;
    void store_session(
        const sigproto::ProtocolAddress &address, const sigproto::SessionRecord &record) override;

private:
    nlohmann::json &map(const char *name);

    nlohmann::json &m_signal;
};

} // namespace emergency
