// Storage belongs to the application; the library only asks through these five interfaces.
// They are synchronous: the application's stores do no real waiting.
#pragma once

#include <cstdint>
#include <optional>
#include <sigproto/address.h>
#include <sigproto/ids.h>
#include <sigproto/keys.h>
#include <sigproto/records.h>
#include <sigproto/session_record.h>

namespace sigproto {

enum class Direction { Sending, Receiving };
enum class IdentityChange { NewOrUnchanged, ReplacedExisting };

class IdentityKeyStore
{
public:
    virtual ~IdentityKeyStore() = default;
    virtual IdentityKeyPair identity_key_pair() = 0;
    virtual std::uint32_t local_registration_id() = 0;
    virtual IdentityChange save_identity(const ProtocolAddress &address, const IdentityKey &key)
        = 0;
    virtual bool is_trusted_identity(
        const ProtocolAddress &address, const IdentityKey &key, Direction direction)
        = 0;
    virtual std::optional<IdentityKey> get_identity(const ProtocolAddress &address) = 0;
};

class PreKeyStore
{
public:
    virtual ~PreKeyStore() = default;
    virtual std::optional<PreKeyRecord> load_pre_key(PreKeyId id) = 0;
    virtual void remove_pre_key(PreKeyId id) = 0;
};

class SignedPreKeyStore
{
public:
    virtual ~SignedPreKeyStore() = default;
    virtual std::optional<SignedPreKeyRecord> load_signed_pre_key(SignedPreKeyId id) = 0;
};

class KyberPreKeyStore
{
public:
    virtual ~KyberPreKeyStore() = default;
    virtual std::optional<KyberPreKeyRecord> load_kyber_pre_key(KyberPreKeyId id) = 0;
    // Called once per new session a Kyber pre-key opened, with the initiator's base key.
    virtual void mark_kyber_pre_key_used(
        KyberPreKeyId kyber_id, SignedPreKeyId signed_id, const PublicKey &base_key)
        = 0;
};

class SessionStore
{
public:
    virtual ~SessionStore() = default;
    virtual std::optional<SessionRecord> load_session(const ProtocolAddress &address) = 0;
    virtual void store_session(const ProtocolAddress &address, const SessionRecord &record) = 0;
};

} // namespace sigproto
