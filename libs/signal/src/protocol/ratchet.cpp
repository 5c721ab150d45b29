// Double ratchet steps on the stored session shape, and PQXDH's first states for both roles.
#include "protocol/ratchet.h"

#include "protocol/proto.h"
#include "spqr/pq_ratchet.h"

#include <algorithm>
#include <sigproto/crypto.h>
#include <sigproto/errors.h>
#include <sigproto/session.h>
#include <sodium.h>

namespace sigproto::detail {

namespace {

// Derives session keys, starts a session for either role, and encrypts or decrypts one message
// against a SessionStructure. Both initialisers turn their key agreements into a root key, a first
// chain and the start of the post-quantum ratchet. Encrypting steps the sender chain; decrypting
// finds or creates a receiver chain, picks the message's seed and salts it with the post-quantum
// key. A message under an unknown ratchet key replaces the root key and the sender chain as well.
// This state lives in the SessionStructure, so a caller must keep the changed one for the next
// message.
constexpr std::string_view kPqxdhInfo = "WhisperText_X25519_SHA-256_CRYSTALS-KYBER-1024";
constexpr std::string_view kRatchetInfo = "WhisperRatchet";
constexpr std::string_view kMessageKeysInfo = "WhisperMessageKeys";

template <class Buffer> void append(Buffer &out, ByteView part)
{
    out.insert(out.end(), part.begin(), part.end());
}

struct DerivedKeys
{
    KeyBytes root_key;
    ChainKey chain_key;
    SecretBytes pq_auth_key; // starts the post-quantum ratchet
};

// Splits 96 bytes of HKDF output: bytes 0-31 are the root key, 32-63 the first chain key at index
// 0, 64-95 the post-quantum key. Both roles must cut at the same places.
DerivedKeys derive_pqxdh(const WipedBytes &secrets)
{
    const auto out = hkdf_sha256(secrets, std::nullopt, as_bytes(kPqxdhInfo), 96);
    return {KeyBytes(out.view().subspan(0, 32)), ChainKey {KeyBytes(out.view().subspan(32, 32)), 0},
        SecretBytes(out.view().subspan(64, 32))};
}

// A received message's keys before the post-quantum salt: a seed, or the old stored form.
struct PendingKeys
{
    // Exactly one of seed and stored is set by the code that builds this. finish relies on that:
    // it reads seed without a check when stored is empty.
    std::optional<SecretBytes> seed;
    std::optional<MessageKeys> stored;
    std::uint32_t counter = 0;

    MessageKeys finish(const std::optional<SecretBytes> &pq_key) const
    {
        // The old form already holds finished keys, so the post-quantum key cannot be mixed in and
        // is ignored.
        if (stored)
            return MessageKeys {stored->cipher_key.copy(), stored->mac_key.copy(),
                stored->iv.copy(), stored->counter};
        return MessageKeys::derive(
            seed->view(), counter, pq_key ? std::optional<ByteView>(pq_key->view()) : std::nullopt);
    }
};

ChainProto make_chain(
    const PublicKey &ratchet_key, const PrivateKey *private_key, const ChainKey &chain_key)
{
    ChainProto chain;
    chain.sender_ratchet_key = ratchet_key.serialize();
    if (private_key)
        chain.sender_ratchet_key_private = KeyBytes(private_key->serialize());
    chain.chain_key = ChainKeyProto {chain_key.index, chain_key.key};
    return chain;
}

ChainKey chain_key_of(const ChainProto &chain)
{
    if (!chain.chain_key || chain.chain_key->key.view().size() != 32)
        throw Error(ErrorCode::InvalidSessionStructure, "missing or invalid chain key");
    return ChainKey {chain.chain_key->key, chain.chain_key->index};
}

// Returns a pointer into state.receiver_chains, or null when no chain matches. Adding a chain can
// move or erase elements, so fetch the pointer again after add_receiver_chain.
ChainProto *receiver_chain(SessionStructure &state, const PublicKey &sender)
{
    const Bytes key = sender.serialize();
    for (auto &chain : state.receiver_chains) {
        // Stored keys may carry the type byte or not; compare the key bytes.
        const Bytes &stored = chain.sender_ratchet_key;
        if (stored == key
            || (stored.size() == 32 && std::equal(stored.begin(), stored.end(), key.begin() + 1)))
            return &chain;
    }
    return nullptr;
}

void add_receiver_chain(SessionStructure &state, const PublicKey &sender, const ChainKey &chain_key)
{
    // New chains go to the back, so the front one is the oldest and is dropped when the cap is
    // passed. Its stored keys for skipped messages go with it.
    state.receiver_chains.push_back(make_chain(sender, nullptr, chain_key));
    if (state.receiver_chains.size() > kMaxReceiverChains)
        state.receiver_chains.erase(state.receiver_chains.begin());
}

const ChainProto &sender_chain(const SessionStructure &state)
{
    if (!state.sender_chain)
        throw Error(ErrorCode::InvalidSessionStructure, "missing sender chain");
    return *state.sender_chain;
}

IdentityKey identity_from(const Bytes &bytes, const char *which)
{
    try {
        return PublicKey::deserialize(bytes);
    } catch (const Error &) {
        throw Error(ErrorCode::InvalidSessionStructure, which);
    }
}

// Returns the stored chain key for a known ratchet key. For a new one it takes a full ratchet
// step: our old private key with their new key gives the receiving chain, then a fresh key pair
// with the same key gives the sending chain. The second derivation takes root1 from the first, so
// the order is fixed.
ChainKey get_or_create_chain_key(
    SessionStructure &state, const PublicKey &their_ephemeral, Rng &rng)
{
    if (auto *chain = receiver_chain(state, their_ephemeral))
        return chain_key_of(*chain);

    const auto &ours = sender_chain(state);
    const PrivateKey our_ephemeral
        = PrivateKey::deserialize(ours.sender_ratchet_key_private.view());
    const std::uint32_t current_index = chain_key_of(ours).index;

    auto [root1, receiving] = create_chain(state.root_key.view(), their_ephemeral, our_ephemeral);
    const KeyPair next_ratchet = KeyPair::generate(rng);
    auto [root2, sending] = create_chain(root1.view(), their_ephemeral, next_ratchet.private_key);

    state.root_key = std::move(root2);
    add_receiver_chain(state, their_ephemeral, receiving);
    // One less than the old chain's index, with 0 kept at 0 because the unsigned subtraction would
    // wrap: index 5 stores 4, and both 1 and 0 store 0.
    state.previous_counter = current_index == 0 ? 0 : current_index - 1;
    state.sender_chain = make_chain(next_ratchet.public_key, &next_ratchet.private_key, sending);
    return receiving;
}

PendingKeys keys_from_stored(const MessageKeyProto &stored)
{
    if (!stored.seed.empty())
        return PendingKeys {stored.seed.bytes.copy(), std::nullopt, stored.index};
    if (stored.cipher_key.view().size() != 32 || stored.mac_key.view().size() != 32
        || stored.iv.view().size() != 16)
        throw Error(ErrorCode::InvalidSessionStructure, "invalid stored message key");
    return PendingKeys {std::nullopt,
        MessageKeys {stored.cipher_key.bytes.copy(), stored.mac_key.bytes.copy(),
            stored.iv.bytes.copy(), stored.index},
        stored.index};
}

// Gives the key material for one counter and moves the chain on when needed. The chain for
// their_ephemeral must exist already, so get_or_create_chain_key has to run first.
PendingKeys get_or_create_message_keys(SessionStructure &state, const PublicKey &their_ephemeral,
    const ChainKey &chain_key, std::uint32_t counter)
{
    auto *chain = receiver_chain(state, their_ephemeral);
    if (chain_key.index > counter) {
        auto &keys = chain->message_keys;
        auto it = std::find_if(
            keys.begin(), keys.end(), [&](const auto &k) { return k.index == counter; });
        // The chain has passed this counter and holds no key for it: the key was used already or
        // was dropped from the store. Both are reported as a duplicate.
        if (it == keys.end())
            throw Error(ErrorCode::DuplicatedMessage,
                std::to_string(chain_key.index) + " " + std::to_string(counter));
        auto result = keys_from_stored(*it);
        keys.erase(it);
        return result;
    }
    // Smaller counters returned above, so this unsigned subtraction cannot wrap. The limit bounds
    // the HMAC steps one message can cause.
    if (counter - chain_key.index > kMaxForwardJumps)
        throw Error(ErrorCode::InvalidMessage, "message from too far into the future");

    // Only the newest kMaxMessageKeys skipped keys are kept, so the older ones are stepped over
    // without deriving them, and the store is rebuilt once: linear in the keys derived.
    const std::uint32_t skipped = counter - chain_key.index;
    // With index 5 and counter 8, the keys 5, 6 and 7 are skipped. If the cap were 2, kept would
    // be 2, the loop below would step over 5, and only 6 and 7 would be stored.
    const std::uint32_t kept = std::min<std::uint32_t>(skipped, kMaxMessageKeys);
    ChainKey current = chain_key;
    while (current.index < counter - kept)
        current = current.next();
    if (kept > 0) {
        auto &keys = chain->message_keys;
        std::remove_reference_t<decltype(keys)> newest_first(
            kept + std::min<std::size_t>(keys.size(), kMaxMessageKeys - kept));
        // Slots are filled from kept - 1 down to 0 while the index rises, so the newest key lands
        // in front: for 5, 6 and 7, slot 2 gets 5 and slot 0 gets 7.
        for (std::uint32_t slot = kept; slot > 0; --slot) {
            newest_first[slot - 1].index = current.index;
            newest_first[slot - 1].seed = KeyBytes(current.message_key_seed());
            current = current.next();
        }
        // Earlier entries follow the new ones, as many as still fit. They are newest first too, so
        // those cut off at the end are the oldest.
        std::move(keys.begin(),
            keys.begin() + static_cast<std::ptrdiff_t>(newest_first.size() - kept),
            newest_first.begin() + kept);
        keys = std::move(newest_first);
    }
    // current now stands at counter itself. The chain is stored one past it: counter 8 leaves
    // index 9, and the seed for 8 goes out only in the returned value.
    const ChainKey after = current.next();
    chain->chain_key = ChainKeyProto {after.index, after.key};
    return PendingKeys {current.message_key_seed(), std::nullopt, current.index};
}

} // namespace

// The next key is an HMAC of the current one, which cannot be run backwards. Seeds for skipped
// messages must therefore be taken before the chain moves past them.
ChainKey ChainKey::next() const
{
    static const std::uint8_t kChainSeed = 0x02;
    auto next = hmac_sha256(key.view(), {ByteView(&kChainSeed, 1)});
    ChainKey result {KeyBytes(ByteView(next)), index + 1};
    sodium_memzero(next.data(), next.size());
    return result;
}

SecretBytes ChainKey::message_key_seed() const
{
    static const std::uint8_t kMessageSeed = 0x01;
    auto seed = hmac_sha256(key.view(), {ByteView(&kMessageSeed, 1)});
    SecretBytes out {ByteView(seed)};
    sodium_memzero(seed.data(), seed.size());
    return out;
}

MessageKeys MessageKeys::derive(
    ByteView seed, std::uint32_t counter, std::optional<ByteView> pq_salt)
{
    const auto okm = hkdf_sha256(seed, pq_salt, as_bytes(kMessageKeysInfo), 80);
    return MessageKeys {SecretBytes(okm.view().subspan(0, 32)),
        SecretBytes(okm.view().subspan(32, 32)), SecretBytes(okm.view().subspan(64, 16)), counter};
}

std::pair<KeyBytes, ChainKey> create_chain(
    ByteView root_key, const PublicKey &their, const PrivateKey &our)
{
    const auto shared = our.agree(their);
    const auto out = hkdf_sha256(shared.view(), root_key, as_bytes(kRatchetInfo), 64);
    return {
        KeyBytes(out.view().subspan(0, 32)), ChainKey {KeyBytes(out.view().subspan(32, 32)), 0}};
}

AliceSession initialize_alice_session(const AliceParameters &p, Rng &rng)
{
    // Bob must append the same secrets in the same order. The input is 32 bytes of 0xff, three
    // agreements, an optional fourth and the KEM secret: 160 bytes, or 192 with a one-time
    // pre-key.
    WipedBytes secrets(32, 0xff);
    append(secrets, p.our_identity.private_key().agree(p.their_signed_pre_key).view());
    append(secrets, p.our_base_key.private_key.agree(p.their_identity).view());
    append(secrets, p.our_base_key.private_key.agree(p.their_signed_pre_key).view());
    if (p.their_one_time_pre_key)
        append(secrets, p.our_base_key.private_key.agree(*p.their_one_time_pre_key).view());
    auto kem = p.their_kyber_pre_key.encapsulate(rng);
    append(secrets, kem.shared_secret.view());
    auto derived = derive_pqxdh(secrets);

    // Alice takes her first ratchet step at once, against the signed pre-key. Bob's first ratchet
    // key is that same pre-key, so he derives the same chain once her message shows him the new
    // public key.
    const KeyPair sending_ratchet = KeyPair::generate(rng);
    auto [root, sending_chain] = create_chain(
        derived.root_key.view(), p.their_signed_pre_key, sending_ratchet.private_key);

    AliceSession result;
    auto &s = result.state;
    s.session_version = kCiphertextMessageCurrentVersion;
    s.local_identity_public = p.our_identity.public_key().serialize();
    s.remote_identity_public = p.their_identity.serialize();
    s.root_key = std::move(root);
    add_receiver_chain(s, p.their_signed_pre_key, derived.chain_key);
    s.sender_chain
        = make_chain(sending_ratchet.public_key, &sending_ratchet.private_key, sending_chain);
    s.alice_base_key = p.our_base_key.public_key.serialize();
    s.pq_ratchet_state
        = spqr::initial_state(spqr::Direction::AliceToBob, derived.pq_auth_key.view());
    result.kyber_ciphertext = std::move(kem.ciphertext);
    return result;
}

SessionStructure initialize_bob_session(const BobParameters &p)
{
    if (!p.their_base_key.is_canonical() || !p.their_base_key.is_torsion_free())
        throw Error(ErrorCode::InvalidMessage, "incoming base key is invalid");
    WipedBytes secrets(32, 0xff);
    append(secrets, p.our_signed_pre_key.private_key.agree(p.their_identity).view());
    append(secrets, p.our_identity.private_key().agree(p.their_base_key).view());
    append(secrets, p.our_signed_pre_key.private_key.agree(p.their_base_key).view());
    if (p.our_one_time_pre_key)
        append(secrets, p.our_one_time_pre_key->private_key.agree(p.their_base_key).view());
    append(secrets, p.our_kyber_pre_key.secret_key().decapsulate(p.kyber_ciphertext).view());
    auto derived = derive_pqxdh(secrets);

    SessionStructure s;
    s.session_version = kCiphertextMessageCurrentVersion;
    s.local_identity_public = p.our_identity.public_key().serialize();
    s.remote_identity_public = p.their_identity.serialize();
    s.root_key = std::move(derived.root_key);
    // No receiver chain is set up here. Alice's first message carries an unknown ratchet key, and
    // get_or_create_chain_key then builds the chain with this signed pre-key's private half.
    s.sender_chain = make_chain(
        p.our_signed_pre_key.public_key, &p.our_signed_pre_key.private_key, derived.chain_key);
    s.alice_base_key = p.their_base_key.serialize();
    s.pq_ratchet_state
        = spqr::initial_state(spqr::Direction::BobToAlice, derived.pq_auth_key.view());
    return s;
}

std::optional<Bytes> address_binding(
    const ProtocolAddress &sender, const ProtocolAddress &recipient)
{
    const auto from = parse_service_id(sender.name());
    const auto to = parse_service_id(recipient.name());
    if (!from || !to)
        return std::nullopt;
    // The sender comes first. Encryption passes (local, remote) and decryption (remote, local), so
    // both ends build the same bytes.
    Bytes out = *from;
    out.push_back(static_cast<std::uint8_t>(sender.device_id()));
    append(out, *to);
    out.push_back(static_cast<std::uint8_t>(recipient.device_id()));
    return out;
}

SignalMessage encrypt_with_state(
    SessionStructure &state, ByteView plaintext, std::optional<Bytes> addresses, Rng &rng)
{
    const auto &chain = sender_chain(state);
    const ChainKey chain_key = chain_key_of(chain);
    // The post-quantum ratchet moves first; its key salts this message's keys.
    auto pq = spqr::send(state.pq_ratchet_state, rng);
    const auto keys = MessageKeys::derive(chain_key.message_key_seed().view(), chain_key.index,
        pq.key ? std::optional<ByteView>(pq.key->view()) : std::nullopt);
    auto ciphertext = aes256_cbc_encrypt(keys.cipher_key.view(), keys.iv.view(), plaintext);

    const IdentityKey local = identity_from(state.local_identity_public, "invalid local identity");
    const IdentityKey remote
        = identity_from(state.remote_identity_public, "invalid remote identity");
    auto message = SignalMessage::create(
        {.message_version = static_cast<std::uint8_t>(state.session_version),
            .sender_ratchet_key = PublicKey::deserialize(chain.sender_ratchet_key),
            .counter = chain_key.index,
            .previous_counter = state.previous_counter,
            .ciphertext = std::move(ciphertext),
            .pq_ratchet = std::move(pq.message),
            .addresses = std::move(addresses)},
        keys.mac_key.view(), local, remote);
    // Stepped only once the message exists, so a throw above leaves the chain key where it was.
    // Without this step the next message would reuse the same seed and counter.
    const ChainKey next = chain_key.next();
    state.sender_chain->chain_key = ChainKeyProto {next.index, next.key};
    state.pq_ratchet_state = std::move(pq.state);
    return message;
}

SecretBytes decrypt_with_state(SessionStructure &original, const SignalMessage &message,
    const ProtocolAddress &remote, const ProtocolAddress &local, Rng &rng)
{
    if (!original.sender_chain)
        throw Error(ErrorCode::InvalidMessage, "no session available to decrypt");
    if (message.message_version() != original.session_version)
        throw Error(
            ErrorCode::UnrecognizedMessageVersion, std::to_string(message.message_version()));

    // Changes go to a copy until the message has been verified and decrypted. Otherwise a message
    // that fails could still ratchet the session, use up a skipped key or advance the chain.
    SessionStructure state = original;
    const PublicKey &their_ephemeral = message.sender_ratchet_key();
    const ChainKey chain_key = get_or_create_chain_key(state, their_ephemeral, rng);
    const auto pending
        = get_or_create_message_keys(state, their_ephemeral, chain_key, message.counter());
    auto pq = spqr::receive(state.pq_ratchet_state, message.pq_ratchet());
    state.pq_ratchet_state = std::move(pq.state);
    const auto keys = pending.finish(pq.key);

    const IdentityKey their_identity
        = identity_from(state.remote_identity_public, "invalid remote identity");
    const IdentityKey our_identity
        = identity_from(state.local_identity_public, "invalid local identity");
    // Checked before the body is decrypted, so altered ciphertext does not get as far as CBC
    // padding removal.
    if (!message.verify_mac(their_identity, our_identity, keys.mac_key.view()))
        throw Error(ErrorCode::InvalidMessage, "MAC verification failed");
    if (message.addresses()) {
        const auto expected = address_binding(remote, local);
        if (!expected || !constant_time_equal(*expected, *message.addresses()))
            throw Error(ErrorCode::InvalidMessage, "addresses do not match");
    }
    auto plaintext = aes256_cbc_decrypt(keys.cipher_key.view(), keys.iv.view(), message.body());
    // A message that decrypts shows that the peer holds this session, so later messages can go out
    // without the PreKey wrapper.
    state.pending_pre_key.reset();
    original = std::move(state);
    return plaintext;
}

} // namespace sigproto::detail
