// Session building from a bundle, encryption and decryption over the stores.
#include "protocol/ratchet.h"
#include "protocol/session_record_access.h"

#include <sigproto/crypto.h>
#include <sigproto/errors.h>
#include <sigproto/session.h>

namespace sigproto {

using detail::SessionRecordAccess;
using detail::SessionStructure;

namespace {

// Builds sessions from pre-key bundles and encrypts and decrypts messages, loading a SessionRecord
// from the stores and writing it back at the end. A record has a current state and an archive of
// encoded earlier ones; sending uses the current state, while receiving may search the archive and
// make a match current. A new outgoing session keeps its pending pre-key data, so messages go out
// wrapped as PreKey messages until one from the peer decrypts. Store writes come after the
// cryptographic work and the identity checks, so a failure there leaves the stored session as it
// was.
std::optional<std::size_t> find_previous(
    SessionRecord &record, std::uint32_t version, const Bytes &base_key, SessionStructure *out)
{
    auto &previous = SessionRecordAccess::previous(record);
    for (std::size_t i = 0; i < previous.size(); ++i) {
        SessionStructure state;
        try {
            state = detail::decode_session(previous[i]);
        } catch (const Error &) {
            // An archived state that cannot be decoded is passed over, so one bad entry does not
            // hide the others.
            continue;
        }
        // Both ends store the same base key for a handshake, so together with the version it picks
        // out the session that a repeated PreKey message belongs to.
        if (state.session_version == version
            && constant_time_equal(state.alice_base_key, base_key)) {
            *out = std::move(state);
            return i;
        }
    }
    return std::nullopt;
}

// Current state first, then the archive; a state that works becomes current. A duplicate ends the
// search at once: the message was seen.
SecretBytes decrypt_with_record(SessionRecord &record, const SignalMessage &message,
    const ProtocolAddress &remote, const ProtocolAddress &local, Rng &rng)
{
    if (auto *current = SessionRecordAccess::current(record)) {
        try {
            // A failed attempt leaves *current unchanged, so errors other than a duplicate can
            // fall through to the archive with the record still intact.
            return detail::decrypt_with_state(*current, message, remote, local, rng);
        } catch (const Error &e) {
            if (e.code() == ErrorCode::DuplicatedMessage)
                throw;
        }
    }
    auto &previous = SessionRecordAccess::previous(record);
    for (std::size_t i = 0; i < previous.size(); ++i) {
        SessionStructure state;
        try {
            state = detail::decode_session(previous[i]);
            auto plaintext = detail::decrypt_with_state(state, message, remote, local, rng);
            // Only a state that has opened the message is promoted. The return follows at once, so
            // the loop does not go on over an archive that promotion may have changed.
            SessionRecordAccess::promote_old_session(record, i, std::move(state));
            return plaintext;
        } catch (const Error &e) {
            if (e.code() == ErrorCode::DuplicatedMessage)
                throw;
        }
    }
    throw Error(ErrorCode::InvalidMessage, "decryption failed");
}

IdentityKey remote_identity_of(const SessionRecord &record)
{
    const auto *state = SessionRecordAccess::current(record);
    if (!state)
        throw Error(ErrorCode::SessionNotFound, "no current session");
    try {
        return PublicKey::deserialize(state->remote_identity_public);
    } catch (const Error &) {
        throw Error(ErrorCode::InvalidSessionStructure, "invalid remote identity");
    }
}

} // namespace

void process_prekey_bundle(const PreKeyBundle &bundle, const ProtocolAddress &remote,
    const ProtocolAddress &, SessionStore &sessions, IdentityKeyStore &identities, Timestamp now,
    Rng &rng)
{
    // Trust, signatures and the shape of the bundle are checked before keys are generated or a
    // store is written, so a rejected bundle leaves the existing session in place.
    if (!identities.is_trusted_identity(remote, bundle.identity_key, Direction::Sending))
        throw Error(ErrorCode::UntrustedIdentity, remote.name());
    if (!bundle.identity_key.verify(
            bundle.signed_pre_key.serialize(), bundle.signed_pre_key_signature))
        throw Error(
            ErrorCode::SignatureValidationFailed, "signed pre-key signature did not verify");
    if (!bundle.identity_key.verify(
            bundle.kyber_pre_key.serialize(), bundle.kyber_pre_key_signature))
        throw Error(ErrorCode::SignatureValidationFailed, "Kyber pre-key signature did not verify");
    // Both or neither must be present. A key without its id would enter the shared secret without
    // the peer being told which private key to use.
    if (bundle.pre_key_id.has_value() != bundle.pre_key.has_value())
        throw Error(
            ErrorCode::InvalidArgument, "one-time pre-key id without key or key without id");

    SessionRecord record = sessions.load_session(remote).value_or(SessionRecord {});
    // The parameter struct holds the key pair and our identity by reference, so both are named
    // locals that outlive the call.
    const KeyPair base_key = KeyPair::generate(rng);
    const IdentityKeyPair our_identity = identities.identity_key_pair();
    auto alice = detail::initialize_alice_session({.our_identity = our_identity,
                                                      .our_base_key = base_key,
                                                      .their_identity = bundle.identity_key,
                                                      .their_signed_pre_key = bundle.signed_pre_key,
                                                      .their_one_time_pre_key = bundle.pre_key,
                                                      .their_kyber_pre_key = bundle.kyber_pre_key},
        rng);
    auto &state = alice.state;
    // Kept with the session because encrypt needs these ids and the base key for each PreKey
    // message, not just the first. The timestamp is in seconds and lets encrypt refuse a session
    // left unanswered for too long.
    state.pending_pre_key = detail::PendingPreKeyProto {
        .pre_key_id = bundle.pre_key_id ? std::optional(bundle.pre_key_id->value) : std::nullopt,
        .signed_pre_key_id = static_cast<std::int32_t>(bundle.signed_pre_key_id.value),
        .base_key = base_key.public_key.serialize(),
        .timestamp = now.seconds()};
    // The KEM ciphertext is stored because the peer needs this exact one to reach the same shared
    // secret; a new encapsulation would give another.
    state.pending_kyber_pre_key = detail::PendingKyberPreKeyProto {
        bundle.kyber_pre_key_id.value, std::move(alice.kyber_ciphertext)};
    state.local_registration_id = identities.local_registration_id();
    state.remote_registration_id = bundle.registration_id;

    identities.save_identity(remote, bundle.identity_key);
    SessionRecordAccess::promote_state(record, std::move(state));
    sessions.store_session(remote, record);
}

CiphertextMessage encrypt(ByteView plaintext, const ProtocolAddress &remote,
    const ProtocolAddress &local, SessionStore &sessions, IdentityKeyStore &identities,
    Timestamp now, Rng &rng)
{
    auto record = sessions.load_session(remote);
    // Points into record, so the chain step made through it is what store_session writes below. It
    // is null when there is no record or no current state.
    SessionStructure *state = record ? SessionRecordAccess::current(*record) : nullptr;
    if (!state)
        throw Error(ErrorCode::SessionNotFound, remote.to_string());

    CiphertextMessage result;
    if (state->pending_pre_key) {
        const auto pending = *state->pending_pre_key;
        if (unacknowledged_session_expired(pending.timestamp, now))
            throw Error(ErrorCode::SessionNotFound, "unacknowledged session too old");
        if (!state->pending_kyber_pre_key)
            throw Error(
                ErrorCode::InvalidSessionStructure, "pending PreKey message without Kyber pre-key");
        const auto local_identity = PublicKey::deserialize(state->local_identity_public);
        const std::uint32_t registration_id = state->local_registration_id;
        const auto version = static_cast<std::uint8_t>(state->session_version);
        // PreKey messages carry the address binding, which the receiver compares with its own view
        // of both ends. Plain messages below pass none.
        auto inner = detail::encrypt_with_state(
            *state, plaintext, detail::address_binding(local, remote), rng);
        auto wrapped = PreKeySignalMessage::create(
            {.message_version = version,
                .registration_id = registration_id,
                .pre_key_id
                = pending.pre_key_id ? std::optional(PreKeyId {*pending.pre_key_id}) : std::nullopt,
                .signed_pre_key_id
                = SignedPreKeyId {static_cast<std::uint32_t>(pending.signed_pre_key_id)},
                .kyber = KyberPayload {KyberPreKeyId {state->pending_kyber_pre_key->pre_key_id},
                    state->pending_kyber_pre_key->ciphertext},
                .base_key = PublicKey::deserialize(pending.base_key),
                .identity_key = local_identity},
            std::move(inner));
        result = {CiphertextMessageType::PreKey, wrapped.serialized()};
    } else {
        auto message = detail::encrypt_with_state(*state, plaintext, std::nullopt, rng);
        result = {CiphertextMessageType::Whisper, message.serialized()};
    }

    // The check comes after encryption but before the store is written. If it throws, the
    // ciphertext is not returned and the advanced chain is dropped with the local record, so the
    // stored session does not move.
    const IdentityKey their_identity = remote_identity_of(*record);
    if (!identities.is_trusted_identity(remote, their_identity, Direction::Sending))
        throw Error(ErrorCode::UntrustedIdentity, remote.name());
    identities.save_identity(remote, their_identity);
    // The advanced chain must be saved before the ciphertext is handed out; otherwise the next
    // call would load the old chain key and encrypt with the same seed.
    sessions.store_session(remote, *record);
    return result;
}

SecretBytes decrypt_prekey(const PreKeySignalMessage &message, const ProtocolAddress &remote,
    const ProtocolAddress &local, PreKeyStores stores, Rng &rng)
{
    SessionRecord record = stores.sessions.load_session(remote).value_or(SessionRecord {});
    if (!stores.identities.is_trusted_identity(
            remote, message.identity_key(), Direction::Receiving))
        throw Error(ErrorCode::UntrustedIdentity, remote.name());

    // The inner message must open under the state this message names: the one it builds now, or
    // the existing one for its base key. Any other state opening it means the two do not belong
    // together, and nothing may be consumed for it.
    const Bytes base_key = message.base_key().serialize();
    std::optional<SessionStructure> fresh;
    auto *current = SessionRecordAccess::current(record);
    if (current && current->session_version == message.message_version()
        && constant_time_equal(current->alice_base_key, base_key)) {
        // A repeat of the PreKey message that opened the current state.
    } else if (SessionStructure matching;
               auto index = find_previous(record, message.message_version(), base_key, &matching)) {
        // Made current so that the decryption below, which takes the current state when fresh is
        // empty, uses the state for this base key.
        SessionRecordAccess::promote_old_session(record, *index, std::move(matching));
    } else {
        if (message.message_version() != kCiphertextMessageCurrentVersion)
            throw Error(ErrorCode::InvalidMessage, "X3DH no longer supported");
        if (!message.kyber())
            throw Error(ErrorCode::InvalidMessage,
                "Kyber pre key must be present for this session version");
        auto signed_pre_key
            = stores.signed_pre_keys.load_signed_pre_key(message.signed_pre_key_id());
        if (!signed_pre_key)
            throw Error(ErrorCode::InvalidSignedPreKeyId,
                std::to_string(message.signed_pre_key_id().value));
        auto kyber_pre_key = stores.kyber_pre_keys.load_kyber_pre_key(message.kyber()->id);
        if (!kyber_pre_key)
            throw Error(ErrorCode::InvalidKyberPreKeyId, std::to_string(message.kyber()->id.value));
        std::optional<KeyPair> one_time;
        if (message.pre_key_id()) {
            auto pre_key = stores.pre_keys.load_pre_key(*message.pre_key_id());
            // A named one-time pre-key that is gone is an error. Going on without it would leave
            // one agreement out of the secret, and the derived keys would not match the sender's.
            if (!pre_key)
                throw Error(
                    ErrorCode::InvalidPreKeyId, std::to_string(message.pre_key_id()->value));
            one_time = pre_key->key_pair();
        }
        const IdentityKeyPair our_identity = stores.identities.identity_key_pair();
        auto state = detail::initialize_bob_session({.our_identity = our_identity,
            .our_signed_pre_key = signed_pre_key->key_pair(),
            .our_one_time_pre_key = std::move(one_time),
            .our_kyber_pre_key = kyber_pre_key->key_pair(),
            .their_identity = message.identity_key(),
            .their_base_key = message.base_key(),
            .kyber_ciphertext = message.kyber()->ciphertext});
        state.local_registration_id = stores.identities.local_registration_id();
        state.remote_registration_id = message.registration_id();
        fresh = std::move(state);
    }

    // True only for a session built in this call. A repeat for an existing state did not load any
    // pre-keys, so it must not consume any either.
    const bool used_pre_keys = fresh.has_value();
    SecretBytes plaintext;
    if (fresh) {
        // The new state has to open the inner message before it enters the record. If it does not,
        // the throw leaves the stores and their pre-keys as they were.
        plaintext = detail::decrypt_with_state(*fresh, message.message(), remote, local, rng);
        SessionRecordAccess::promote_state(record, std::move(*fresh));
    } else {
        // The current state exists here: it either matched the base key itself or was just
        // promoted from the archive.
        plaintext = detail::decrypt_with_state(
            *SessionRecordAccess::current(record), message.message(), remote, local, rng);
    }

    stores.identities.save_identity(remote, message.identity_key());
    // Pre-keys are used up only after the message has decrypted. The Kyber key is marked together
    // with the signed pre-key id and base key, while the one-time key is removed.
    if (used_pre_keys) {
        stores.kyber_pre_keys.mark_kyber_pre_key_used(
            message.kyber()->id, message.signed_pre_key_id(), message.base_key());
        if (message.pre_key_id())
            stores.pre_keys.remove_pre_key(*message.pre_key_id());
    }
    stores.sessions.store_session(remote, record);
    return plaintext;
}

SecretBytes decrypt_signal(const SignalMessage &message, const ProtocolAddress &remote,
    const ProtocolAddress &local, SessionStore &sessions, IdentityKeyStore &identities, Rng &rng)
{
    auto record = sessions.load_session(remote);
    // A record without a current state is still usable when it has archived ones, since
    // decrypt_with_record tries those too.
    if (!record || (!record->has_current_state() && record->previous_state_count() == 0))
        throw Error(ErrorCode::SessionNotFound, remote.to_string());
    auto plaintext = decrypt_with_record(*record, message, remote, local, rng);

    // Read after decryption, because an archived state may have become current and the identity to
    // check is that of the state which opened the message. A refusal drops the plaintext and
    // leaves the store unchanged.
    const IdentityKey their_identity = remote_identity_of(*record);
    if (!identities.is_trusted_identity(remote, their_identity, Direction::Receiving))
        throw Error(ErrorCode::UntrustedIdentity, remote.name());
    identities.save_identity(remote, their_identity);
    sessions.store_session(remote, *record);
    return plaintext;
}

SecretBytes decrypt(const CiphertextMessage &message, const ProtocolAddress &remote,
    const ProtocolAddress &local, PreKeyStores stores, Rng &rng)
{
    switch (message.type) {
    case CiphertextMessageType::PreKey:
        return decrypt_prekey(
            PreKeySignalMessage::deserialize(message.serialized), remote, local, stores, rng);
    case CiphertextMessageType::Whisper:
        return decrypt_signal(SignalMessage::deserialize(message.serialized), remote, local,
            stores.sessions, stores.identities, rng);
    }
    // Reached only when type holds a value outside the two cases, since both of them return.
    throw Error(ErrorCode::InvalidArgument, "unknown message type");
}

} // namespace sigproto
