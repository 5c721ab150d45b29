#pragma once

// One chat's Signal identity, pre-keys, pinned peer identity and session, kept in the chat
// state map and answered to the library through its five store interfaces. A store serves
// exactly one peer, so addresses are not looked at.

#include "features/chats/domain/chat_models.h"

#include <sigproto/bundle.h>
#include <sigproto/stores.h>

namespace chats {

// A chat's public bundle: "registrationId", "identityKey", "preKey", "signedPreKey",
// "signedPreKeySignature", "kyberPreKey", "kyberPreKeySignature".
struct ChatPublicKeys
{
    Json map = Json::object();
    std::string identity() const { return map.value("identityKey", std::string()); }
    bool operator==(const ChatPublicKeys &) const = default;
};

class SignalChatStore final : public sigproto::IdentityKeyStore,
                              public sigproto::PreKeyStore,
                              public sigproto::SignedPreKeyStore,
                              public sigproto::KyberPreKeyStore,
                              public sigproto::SessionStore
{
public:
    explicit SignalChatStore(Json state)
        : m_state(std::move(state))
    { }

    static SignalChatStore create();
    static sigproto::PreKeyBundle bundle(const ChatPublicKeys &keys);

    // Checks the bundle's signatures and pins the peer identity; a different identity than the
    // pinned one is refused and changes nothing.
    void pin(const ChatPublicKeys &keys);
    bool containsSession() const { return m_state.contains("session"); }

    const Json &state() const { return m_state; }
    Json &state() { return m_state; }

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
    Json m_state;
};

} // namespace chats
