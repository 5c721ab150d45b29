// Opening sessions and moving messages through them. The order of store calls follows libsignal,
// so that store side effects match: stores change only after a message decrypted.
#pragma once

#include <sigproto/address.h>
#include <sigproto/bundle.h>
#include <sigproto/ids.h>
#include <sigproto/messages.h>
#include <sigproto/rng.h>
#include <sigproto/stores.h>

namespace sigproto {

inline constexpr std::uint32_t kMaxForwardJumps = 25000;
inline constexpr std::size_t kMaxMessageKeys = 2000;
inline constexpr std::size_t kMaxReceiverChains = 5;
inline constexpr std::uint64_t kMaxUnacknowledgedSessionAgeSeconds = 30ULL * 24 * 60 * 60;

// An unanswered session's start is kept in whole seconds, but its age is measured to the
// millisecond: the limit ends exactly the limit after that second.
inline bool unacknowledged_session_expired(std::uint64_t started_seconds, Timestamp now)
{
    if (started_seconds >= now.seconds())
        return false;
    return now.millis - started_seconds * 1000 > kMaxUnacknowledgedSessionAgeSeconds * 1000;
}

// PQXDH as initiator. Throws UntrustedIdentity, SignatureValidationFailed (signed pre-key or Kyber
// pre-key), InvalidKeyAgreement or a key error.
void process_prekey_bundle(const PreKeyBundle &bundle, const ProtocolAddress &remote,
    const ProtocolAddress &local, SessionStore &sessions, IdentityKeyStore &identities,
    Timestamp now, Rng &rng);

// A PreKey message (type 3) until the peer's first reply decrypts, then a Whisper message (type 2).
// Throws SessionNotFound (no session, or an unanswered one older than 30 days) or
// UntrustedIdentity.
CiphertextMessage encrypt(ByteView plaintext, const ProtocolAddress &remote,
    const ProtocolAddress &local, SessionStore &sessions, IdentityKeyStore &identities,
    Timestamp now, Rng &rng);

struct PreKeyStores
{
    SessionStore &sessions;
    IdentityKeyStore &identities;
    PreKeyStore &pre_keys;
    SignedPreKeyStore &signed_pre_keys;
    KyberPreKeyStore &kyber_pre_keys;
};

// Throws UntrustedIdentity, InvalidPreKeyId / InvalidSignedPreKeyId / InvalidKyberPreKeyId,
// InvalidMessage (including version-3 PreKey messages), DuplicatedMessage.
SecretBytes decrypt_prekey(const PreKeySignalMessage &message, const ProtocolAddress &remote,
    const ProtocolAddress &local, PreKeyStores stores, Rng &rng);

// Throws SessionNotFound, DuplicatedMessage, InvalidMessage (MAC, body, counter too far ahead),
// UnrecognizedMessageVersion, UntrustedIdentity.
SecretBytes decrypt_signal(const SignalMessage &message, const ProtocolAddress &remote,
    const ProtocolAddress &local, SessionStore &sessions, IdentityKeyStore &identities, Rng &rng);

// Parses by type and dispatches.
SecretBytes decrypt(const CiphertextMessage &message, const ProtocolAddress &remote,
    const ProtocolAddress &local, PreKeyStores stores, Rng &rng);

} // namespace sigproto
