// Test-only peer: one JSON request per line on stdin ({"id","op","args"}), one response per line on
// stdout. It holds named parties with in-memory stores so that a driver can run sessions against
// another implementation. `--seed N` makes every random choice reproducible.
#include "peer_codec.h"
#include "protocol/ratchet.h"
#include "protocol/session_record_access.h"
#include "spqr/pq_ratchet.h"

#include <algorithm>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sigproto/crypto.h>
#include <sigproto/fingerprint.h>
#include <sigproto/gcm_siv.h>
#include <sigproto/in_memory_store.h>
#include <sigproto/session.h>
#include <vector>

using namespace sigproto;
using peer::b64;
using peer::BadRequest;
using peer::bytes_arg;
using peer::json;

namespace {

// Serves a line protocol for driving Signal sessions from outside. The main loop parses each line
// and passes its op and args to Peer::handle, which picks the operation by name and returns the
// result or throws; the loop turns either outcome into one response. Operations on parties look up
// a named entry that party.new must have created, and change its store in place. Operations on
// records take the record as an argument and hand back a new one. Everything random draws from one
// generator, so under a fixed seed the order of requests matters too.
struct Party
{
    ProtocolAddress address;
    InMemorySignalStore store;
};

class Peer
{
public:
    // Takes sole ownership of the generator, which must not be null because operations dereference
    // it unchecked.
    explicit Peer(std::unique_ptr<Rng> rng)
        : m_rng(std::move(rng))
    { }
    // Returns the value for "result". Library errors, BadRequest and JSON exceptions pass through
    // to main, which turns them into error responses.
    json handle(const std::string &op, const json &args);

private:
    // The reference stays good until party.new reuses the same id, which destroys the old Party.
    // Use it within one request and do not keep it.
    Party &party(const json &args)
    {
        auto it = m_parties.find(args.at("party").get<std::string>());
        if (it == m_parties.end())
            throw BadRequest("unknown party");
        return *it->second;
    }
    // Reads the {"name","device"} form that export_party also writes for its identities and
    // sessions. A missing member throws from at().
    static ProtocolAddress address(const json &value)
    {
        return ProtocolAddress(
            value.at("name").get<std::string>(), value.at("device").get<std::uint32_t>());
    }
    // Time comes from the request or this constant, not from the clock, so a replayed script sees
    // the same times. The default lies 60'000'000'000 ms, about 694 days, after the default
    // timestamp of the pre-keys made here.
    static Timestamp now(const json &args)
    {
        return Timestamp {args.value("now", std::uint64_t {1'760'000'000'000})};
    }

    json new_party(const json &args);
    static json export_party(Party &p);
    static void import_party(Party &p, const json &args);
    json make_bundle(Party &p, const json &args);
    json record_roundtrip(const json &args);
    json make_record(const json &args);
    json advance_sender(const json &args);
    json forge_pq_field(const json &args);

    // Shared by every party and operation. With a seed, one more draw anywhere changes all the
    // random values after it, including those of other parties.
    std::unique_ptr<Rng> m_rng;
    // Keyed by the id the driver chose, not by ProtocolAddress, so two parties may carry the same
    // address under different ids.
    std::map<std::string, std::unique_ptr<Party>> m_parties;
};

// Decodes the bytes as the named kind and reports the object's own encoding along with some of its
// fields. The driver can compare "bytes" with what it sent to see whether decoding and encoding
// agree. Input that does not decode throws from deserialize; a kind that matches no branch ends in
// BadRequest.
json key_record_info(const char *kind, ByteView bytes)
{
    const std::string k = kind;
    if (k == "identity") {
        const auto pair = IdentityKeyPair::deserialize(bytes);
        return {{"bytes", b64(pair.serialize().view())},
            {"publicKey", b64(pair.public_key().serialize())}};
    }
    if (k == "prekey") {
        const auto r = PreKeyRecord::deserialize(bytes);
        return {{"bytes", b64(r.serialize().view())}, {"id", r.id().value},
            {"publicKey", b64(r.public_key().serialize())}};
    }
    if (k == "signed") {
        const auto r = SignedPreKeyRecord::deserialize(bytes);
        return {{"bytes", b64(r.serialize().view())}, {"id", r.id().value},
            {"timestamp", r.timestamp().millis}, {"publicKey", b64(r.public_key().serialize())},
            {"signature", b64(r.signature())}};
    }
    if (k == "kyber") {
        const auto r = KyberPreKeyRecord::deserialize(bytes);
        return {{"bytes", b64(r.serialize().view())}, {"id", r.id().value},
            {"timestamp", r.timestamp().millis}, {"publicKey", b64(r.public_key().serialize())},
            {"signature", b64(r.signature())}};
    }
    if (k == "session") {
        const auto r = SessionRecord::deserialize(bytes);
        json out
            = {{"bytes", b64(r.serialize().view())}, {"hasCurrentState", r.has_current_state()}};
        // These members need a current state: current(r) is dereferenced without a null check. For
        // a record without one they are absent from the result, not null, so a reader must look at
        // hasCurrentState first.
        if (r.has_current_state()) {
            out["localRegistrationId"] = r.local_registration_id();
            out["remoteRegistrationId"] = r.remote_registration_id();
            // The post-quantum ratchet's state kind (1..11, 0 without it) and epoch.
            const auto pq = detail::spqr::summarize(
                detail::SessionRecordAccess::current(r)->pq_ratchet_state);
            out["pqState"] = pq.kind;
            out["pqEpoch"] = pq.epoch;
        }
        return out;
    }
    if (k == "publickey")
        return {{"bytes", b64(PublicKey::deserialize(bytes).serialize())}};
    if (k == "privatekey") {
        const auto key = PrivateKey::deserialize(bytes);
        return {{"bytes", b64(key.serialize().view())},
            {"publicKey", b64(key.public_key().serialize())}};
    }
    if (k == "kempublickey")
        return {{"bytes", b64(KemPublicKey::deserialize(bytes).serialize())}};
    if (k == "signalmessage") {
        const auto m = SignalMessage::deserialize(bytes);
        return {{"bytes", b64(m.serialized())}, {"counter", m.counter()},
            {"version", m.message_version()}};
    }
    if (k == "prekeymessage") {
        const auto m = PreKeySignalMessage::deserialize(bytes);
        json out = {{"bytes", b64(m.serialized())}, {"registrationId", m.registration_id()},
            {"signedPreKeyId", m.signed_pre_key_id().value}, {"version", m.message_version()},
            {"hasAddresses", m.message().addresses().has_value()}};
        // A message may name no one-time pre-key, which is reported as null. Both arms are wrapped
        // in json because the conditional needs one common type.
        out["preKeyId"] = m.pre_key_id() ? json(m.pre_key_id()->value) : json(nullptr);
        return out;
    }
    throw BadRequest("unknown record kind");
}

json Peer::record_roundtrip(const json &args)
{
    const auto bytes = bytes_arg(args, "bytes");
    // The temporary string behind c_str() lives until the call returns, and key_record_info copies
    // it into its own string first.
    return key_record_info(args.at("kind").get<std::string>().c_str(), bytes);
}

// Makes a fresh record of one kind without touching any party. The identity's public key goes back
// with it, so that the signature in a signed or Kyber record can be checked.
json Peer::make_record(const json &args)
{
    const std::string kind = args.at("kind");
    const std::uint32_t id = args.value("id", 1u);
    const Timestamp ts {args.value("timestamp", std::uint64_t {1'700'000'000'000})};
    // Runs before the kind is looked at, so without a given identity even a plain pre-key, or an
    // unknown kind, uses up randomness. Under a seed, passing "identity" therefore changes the key
    // pair that follows.
    const auto identity = args.contains("identity")
        ? IdentityKeyPair::deserialize(bytes_arg(args, "identity"))
        : IdentityKeyPair::generate(*m_rng);
    SecretBytes bytes;
    if (kind == "identity") {
        bytes = identity.serialize();
    } else if (kind == "prekey") {
        bytes = PreKeyRecord(PreKeyId {id}, KeyPair::generate(*m_rng)).serialize();
    } else if (kind == "signed") {
        // The pair gets a name because it is used twice: it goes into the record, and the identity
        // signs its serialized public half.
        const auto pair = KeyPair::generate(*m_rng);
        bytes = SignedPreKeyRecord(
            SignedPreKeyId {id}, ts, pair, identity.sign(pair.public_key.serialize(), *m_rng))
                    .serialize();
    } else if (kind == "kyber") {
        bytes = KyberPreKeyRecord::generate(KyberPreKeyId {id}, ts, identity, *m_rng).serialize();
    } else {
        throw BadRequest("unknown record kind");
    }
    return {{"bytes", b64(bytes.view())}, {"identityKey", b64(identity.public_key().serialize())}};
}

// Works on a record decoded from the arguments, so no party changes. To use the result, the driver
// stores it with session.set. The message keys of the steps passed over are neither derived nor
// kept.
json Peer::advance_sender(const json &args)
{
    // Moves a record's sending chain forward without sending, to provoke a counter jump.
    auto record = SessionRecord::deserialize(bytes_arg(args, "record"));
    // May be null for a record without a current state. The checks below run from the outside in,
    // since each one dereferences what the one before has tested.
    auto *state = detail::SessionRecordAccess::current(record);
    if (!state || !state->sender_chain || !state->sender_chain->chain_key)
        throw BadRequest("no sender chain");
    // A reference into the record: the assignment after the loop is what makes record.serialize()
    // show the new position.
    auto &key = *state->sender_chain->chain_key;
    detail::ChainKey chain {key.key, key.index};
    // Calls next() once per step; 0 steps give back the same chain key and index.
    for (std::uint32_t i = args.at("steps").get<std::uint32_t>(); i > 0; --i)
        chain = chain.next();
    // The field order differs between the two types: ChainKey takes key then index, ChainKeyProto
    // index then key.
    key = detail::ChainKeyProto {chain.index, chain.key};
    return {{"record", b64(record.serialize().view())}};
}

// The next message a record would send, as written by someone who knows its classical chain but
// not its post-quantum one: message keys unsalted, the post-quantum field as given, the MAC right.
json Peer::forge_pq_field(const json &args)
{
    // Another private copy: whatever encryption does to its state is dropped on return, and the
    // driver's record or the party's stored session stays where it was.
    auto record = SessionRecord::deserialize(bytes_arg(args, "record"));
    auto *state = detail::SessionRecordAccess::current(record);
    if (!state || !state->sender_chain || !state->sender_chain->chain_key)
        throw BadRequest("no sender chain");
    const auto &key = *state->sender_chain->chain_key;
    // Taken before encrypt_with_state is given the state, because the MAC key must belong to the
    // same chain position as the message encrypted below.
    const detail::ChainKey chain {key.key, key.index};
    const auto keys
        = detail::MessageKeys::derive(chain.message_key_seed().view(), chain.index, std::nullopt);
    // With no post-quantum state left, the encryption uses the same unsalted message keys as
    // derived above, so body and MAC key fit together.
    state->pq_ratchet_state.clear();
    const auto local = address(args.at("local"));
    const auto remote = address(args.at("remote"));
    // Copied before encrypting. It decides both whether an address binding is passed and whether
    // the result has to be wrapped as a PreKey message.
    const auto pending = state->pending_pre_key;
    const auto plain = detail::encrypt_with_state(*state, bytes_arg(args, "plaintext"),
        pending ? detail::address_binding(local, remote) : std::nullopt, *m_rng);
    const auto local_identity = PublicKey::deserialize(state->local_identity_public);
    // Built anew because the MAC covers the whole serialized message, so a changed post-quantum
    // field needs a new MAC. Ratchet key, counters, body and addresses come from the plain message
    // unchanged. The MAC also covers both identities, the sender's first and then the receiver's.
    const auto forged = SignalMessage::create({.message_version = plain.message_version(),
                                                  .sender_ratchet_key = plain.sender_ratchet_key(),
                                                  .counter = plain.counter(),
                                                  .previous_counter = plain.previous_counter(),
                                                  .ciphertext = plain.body(),
                                                  .pq_ratchet = bytes_arg(args, "pq"),
                                                  .addresses = plain.addresses()},
        keys.mac_key.view(), local_identity, PublicKey::deserialize(state->remote_identity_public));
    // The type numbers are the ones the decrypt operation accepts: 2 for a bare message, 3 for one
    // wrapped with pre-key data.
    if (!pending)
        return {{"type", 2}, {"ciphertext", b64(forged.serialized())}};
    // The wrapper below has to carry the Kyber pre-key id and its ciphertext, so a pending session
    // without them cannot be expressed.
    if (!state->pending_kyber_pre_key)
        throw BadRequest("pending PreKey message without Kyber pre-key");
    // The ids, base key and Kyber ciphertext come from the pending session unchanged, since the
    // receiver builds its side of the session from them. Only the inner message is forged.
    const auto wrapped = PreKeySignalMessage::create(
        {.message_version = plain.message_version(),
            .registration_id = state->local_registration_id,
            .pre_key_id
            = pending->pre_key_id ? std::optional(PreKeyId {*pending->pre_key_id}) : std::nullopt,
            .signed_pre_key_id
            = SignedPreKeyId {static_cast<std::uint32_t>(pending->signed_pre_key_id)},
            .kyber = KyberPayload {KyberPreKeyId {state->pending_kyber_pre_key->pre_key_id},
                state->pending_kyber_pre_key->ciphertext},
            .base_key = PublicKey::deserialize(pending->base_key),
            .identity_key = local_identity},
        forged);
    return {{"type", 3}, {"ciphertext", b64(wrapped.serialized())}};
}

json Peer::new_party(const json &args)
{
    const std::string id = args.at("party");
    auto identity = args.contains("identity")
        ? IdentityKeyPair::deserialize(bytes_arg(args, "identity"))
        : IdentityKeyPair::generate(*m_rng);
    // Must be built before the party: the identity is moved into the store below and cannot be
    // read after that.
    const json result = {{"identityKey", b64(identity.public_key().serialize())},
        {"identity", b64(identity.serialize().view())}};
    // The party is complete before the map is touched, so a missing or malformed argument leaves
    // an existing party of that id as it was.
    auto p = std::make_unique<Party>(Party {address(args.at("address")),
        InMemorySignalStore(std::move(identity), args.at("registrationId"))});
    // Reusing an id replaces the whole party, with its keys and sessions.
    m_parties.insert_or_assign(id, std::move(p));
    return result;
}

// Everything a party holds, in libsignal's record forms, so that the party can move to the other
// implementation whole: its keys, its pre-keys, whom it trusts and its sessions.
json Peer::export_party(Party &p)
{
    // The arrays are created up front so that an empty store exports [] and not a missing member
    // or null. The member names must match the known set in import_party, which refuses others.
    json out = {{"identity", b64(p.store.identity_key_pair().serialize().view())},
        {"registrationId", p.store.local_registration_id()}, {"preKeys", json::array()},
        {"signedPreKeys", json::array()}, {"kyberPreKeys", json::array()},
        {"identities", json::array()}, {"sessions", json::array()}};
    for (const auto &[id, record] : p.store.pre_keys())
        out["preKeys"].push_back(b64(record.serialize().view()));
    for (const auto &[id, record] : p.store.signed_pre_keys())
        out["signedPreKeys"].push_back(b64(record.serialize().view()));
    for (const auto &[id, record] : p.store.kyber_pre_keys())
        out["kyberPreKeys"].push_back(b64(record.serialize().view()));
    for (const auto &[address, key] : p.store.identities())
        out["identities"].push_back({{"name", address.name()}, {"device", address.device_id()},
            {"key", b64(key.serialize())}});
    for (const auto &[address, record] : p.store.sessions())
        out["sessions"].push_back({{"name", address.name()}, {"device", address.device_id()},
            {"record", b64(record.serialize().view())}});
    return out;
}

// Adds what party.export gave (from either implementation) to a party made with that identity.
// Every key must be one export writes and every item must read, or nothing is added: a caller
// that sends another form learns of it instead of losing its keys.
void Peer::import_party(Party &p, const json &args)
{
    // The names export_party writes, plus "party", which selects the target. An export with
    // "party" added is thus a valid argument as it stands. A list added to the export must be
    // added here as well.
    static const std::set<std::string> known = {"party", "identity", "registrationId", "preKeys",
        "signedPreKeys", "kyberPreKeys", "identities", "sessions"};
    for (const auto &[key, value] : args.items()) {
        if (!known.contains(key))
            throw BadRequest("unknown key " + key);
    }
    if (args.contains("identity")) {
        const auto own = p.store.identity_key_pair().serialize();
        // Compares the serialized pairs byte for byte, private key included, so the same key in a
        // different encoding is refused too.
        if (!std::ranges::equal(bytes_arg(args, "identity"), own.view()))
            throw BadRequest("identity is not the party's own");
    }
    if (args.contains("registrationId")
        && args.at("registrationId").get<std::uint32_t>() != p.store.local_registration_id())
        throw BadRequest("registrationId is not the party's own");
    // An absent list counts as empty, while null or any other type is refused. It returns a copy,
    // which the range-for loops below keep alive while they run.
    const auto list = [&](const char *key) {
        const json &value = args.contains(key) ? args.at(key) : json::array();
        if (!value.is_array())
            throw BadRequest(std::string(key) + " must be an array");
        return value;
    };
    const auto record = [](const json &item) { return peer::unb64(item.get<std::string>()); };

    // Everything is decoded into these vectors before the first store call. Any item that throws,
    // down to the last session, then leaves the party untouched. A new kind of item needs the same
    // split into two passes.
    std::vector<PreKeyRecord> pre_keys;
    std::vector<SignedPreKeyRecord> signed_pre_keys;
    std::vector<KyberPreKeyRecord> kyber_pre_keys;
    std::vector<std::pair<ProtocolAddress, PublicKey>> identities;
    std::vector<std::pair<ProtocolAddress, SessionRecord>> sessions;
    for (const auto &item : list("preKeys"))
        pre_keys.push_back(PreKeyRecord::deserialize(record(item)));
    for (const auto &item : list("signedPreKeys"))
        signed_pre_keys.push_back(SignedPreKeyRecord::deserialize(record(item)));
    for (const auto &item : list("kyberPreKeys"))
        kyber_pre_keys.push_back(KyberPreKeyRecord::deserialize(record(item)));
    for (const auto &item : list("identities"))
        identities.emplace_back(address(item), PublicKey::deserialize(bytes_arg(item, "key")));
    for (const auto &item : list("sessions"))
        sessions.emplace_back(address(item), SessionRecord::deserialize(bytes_arg(item, "record")));

    // From here on the decoded items go into the store. Nothing is cleared first, so this adds to
    // what the party already holds.
    for (auto &r : pre_keys)
        p.store.store_pre_key(std::move(r));
    for (auto &r : signed_pre_keys)
        p.store.store_signed_pre_key(std::move(r));
    for (auto &r : kyber_pre_keys)
        p.store.store_kyber_pre_key(std::move(r));
    for (auto &[who, key] : identities)
        p.store.save_identity(who, key);
    for (auto &[who, r] : sessions)
        p.store.store_session(who, r);
}

// Generates a set of pre-keys, keeps the private halves in the party's store and returns the
// public halves. The party can then answer a PreKey message that names them. One id serves all
// kinds: "id" 7 gives signed pre-key 7, Kyber pre-key 7 and, if wanted, one-time pre-key 7.
json Peer::make_bundle(Party &p, const json &args)
{
    const std::uint32_t id = args.at("id");
    const bool one_time = args.value("oneTime", true);
    const Timestamp ts {args.value("timestamp", std::uint64_t {1'700'000'000'000})};
    const auto identity = p.store.identity_key_pair();
    const auto signed_pair = KeyPair::generate(*m_rng);
    const auto signed_sig = identity.sign(signed_pair.public_key.serialize(), *m_rng);
    const auto kyber = KyberPreKeyRecord::generate(KyberPreKeyId {id}, ts, identity, *m_rng);
    p.store.store_signed_pre_key(
        SignedPreKeyRecord(SignedPreKeyId {id}, ts, signed_pair, signed_sig));
    p.store.store_kyber_pre_key(kyber);
    // This is the form bundle_from reads. The one-time members start as null and stay so when
    // oneTime is false.
    json bundle
        = {{"registrationId", p.store.local_registration_id()}, {"deviceId", p.address.device_id()},
            {"identityKey", b64(identity.public_key().serialize())}, {"preKeyId", nullptr},
            {"preKey", nullptr}, {"signedPreKeyId", id},
            {"signedPreKey", b64(signed_pair.public_key.serialize())},
            {"signedPreKeySignature", b64(signed_sig)}, {"kyberPreKeyId", id},
            {"kyberPreKey", b64(kyber.public_key().serialize())},
            {"kyberPreKeySignature", b64(kyber.signature())}};
    // Drawn last, so under a seed the signed and Kyber keys of this bundle are the same with or
    // without a one-time key.
    if (one_time) {
        const auto pair = KeyPair::generate(*m_rng);
        p.store.store_pre_key(PreKeyRecord(PreKeyId {id}, pair));
        bundle["preKeyId"] = id;
        bundle["preKey"] = b64(pair.public_key.serialize());
    }
    return bundle;
}

// Reads the JSON of make_bundle, or one of the same form from elsewhere, into the library's
// struct. Keys are decoded, but signatures are only carried along and not checked here.
PreKeyBundle bundle_from(const json &b)
{
    std::optional<PreKeyId> pre_key_id;
    std::optional<PublicKey> pre_key;
    // The member must be present even when there is no one-time key, because at() throws for a
    // missing one. When it is null, "preKey" is not looked at.
    if (!b.at("preKeyId").is_null()) {
        pre_key_id = PreKeyId {b.at("preKeyId").get<std::uint32_t>()};
        pre_key = PublicKey::deserialize(bytes_arg(b, "preKey"));
    }
    return PreKeyBundle {.registration_id = b.at("registrationId"),
        .device_id = b.at("deviceId"),
        .pre_key_id = pre_key_id,
        .pre_key = pre_key,
        .signed_pre_key_id = SignedPreKeyId {b.at("signedPreKeyId").get<std::uint32_t>()},
        .signed_pre_key = PublicKey::deserialize(bytes_arg(b, "signedPreKey")),
        .signed_pre_key_signature = bytes_arg(b, "signedPreKeySignature"),
        .identity_key = PublicKey::deserialize(bytes_arg(b, "identityKey")),
        .kyber_pre_key_id = KyberPreKeyId {b.at("kyberPreKeyId").get<std::uint32_t>()},
        .kyber_pre_key = KemPublicKey::deserialize(bytes_arg(b, "kyberPreKey")),
        .kyber_pre_key_signature = bytes_arg(b, "kyberPreKeySignature")};
}

// Names are compared one after the other, and each branch returns or throws. Operations with
// nothing to report return an empty object, so a successful response still has a "result". A new
// operation belongs above the final throw.
json Peer::handle(const std::string &op, const json &args)
{
    if (op == "party.new")
        return new_party(args);
    if (op == "party.bundle")
        return make_bundle(party(args), args);
    if (op == "party.export")
        return export_party(party(args));
    if (op == "party.import") {
        import_party(party(args), args);
        return json::object();
    }
    if (op == "party.info") {
        Party &p = party(args);
        json pre = json::array(), uses = json::array();
        // Lists the one-time pre-keys still in the store, so a driver can compare the ids before
        // and after a decryption.
        for (const auto &[id, record] : p.store.pre_keys())
            pre.push_back(id.value);
        for (const auto &use : p.store.kyber_uses())
            uses.push_back({{"kyberId", use.kyber_id.value}, {"signedId", use.signed_id.value},
                {"baseKey", b64(use.base_key.serialize())}});
        return {{"preKeyIds", pre}, {"kyberUses", uses}};
    }
    if (op == "party.trust") {
        party(args).store.set_refuse_all_identities(args.at("refuseAll").get<bool>());
        return json::object();
    }
    if (op == "session.process_bundle") {
        Party &p = party(args);
        // The party's single in-memory store fills both store parameters. The same holds for
        // encrypt, and for all five in decrypt.
        process_prekey_bundle(bundle_from(args.at("bundle")), address(args.at("remote")), p.address,
            p.store, p.store, now(args), *m_rng);
        return json::object();
    }
    if (op == "encrypt") {
        Party &p = party(args);
        const auto message = encrypt(bytes_arg(args, "plaintext"), address(args.at("remote")),
            p.address, p.store, p.store, now(args), *m_rng);
        // The type has to travel with the ciphertext: decrypt wants it back as a number and does
        // not work it out from the bytes.
        return {{"type", static_cast<int>(message.type)}, {"ciphertext", b64(message.serialized)}};
    }
    if (op == "decrypt") {
        Party &p = party(args);
        const int type = args.at("type");
        // Tested before the cast, so that no other number becomes a CiphertextMessageType.
        if (type != 2 && type != 3)
            throw BadRequest("message type must be 2 or 3");
        const CiphertextMessage message {
            static_cast<CiphertextMessageType>(type), bytes_arg(args, "ciphertext")};
        const auto plain = decrypt(message, address(args.at("remote")), p.address,
            {p.store, p.store, p.store, p.store, p.store}, *m_rng);
        return {{"plaintext", b64(plain.view())}};
    }
    if (op == "session.get") {
        Party &p = party(args);
        const auto record = p.store.load_session(address(args.at("remote")));
        // A remote without a session gives null and not an error. Otherwise the record is in the
        // form session.set and the record operations take.
        return {{"record", record ? json(b64(record->serialize().view())) : json(nullptr)}};
    }
    if (op == "session.set") {
        Party &p = party(args);
        // The record is decoded before store_session is entered, so bytes that do not parse leave
        // the existing session in place.
        p.store.store_session(
            address(args.at("remote")), SessionRecord::deserialize(bytes_arg(args, "record")));
        return json::object();
    }
    if (op == "session.advance_sender")
        return advance_sender(args);
    if (op == "session.forge_pq_field")
        return forge_pq_field(args);
    if (op == "record.roundtrip")
        return record_roundtrip(args);
    if (op == "record.make")
        return make_record(args);
    if (op == "sign") {
        const auto key = PrivateKey::deserialize(bytes_arg(args, "privateKey"));
        return {{"signature", b64(key.sign(bytes_arg(args, "message"), *m_rng))}};
    }
    if (op == "verify") {
        const auto key = PublicKey::deserialize(bytes_arg(args, "publicKey"));
        // The outcome is a value in the result, so a false here still comes in a response whose
        // "ok" is true.
        return {{"valid", key.verify(bytes_arg(args, "message"), bytes_arg(args, "signature"))}};
    }
    if (op == "agree") {
        const auto key = PrivateKey::deserialize(bytes_arg(args, "privateKey"));
        // The view points into the temporary returned by agree, which lives until the whole
        // expression ends. b64 has copied the bytes by then.
        return {{"shared",
            b64(key.agree(PublicKey::deserialize(bytes_arg(args, "publicKey"))).view())}};
    }
    if (op == "hkdf") {
        // Owns the salt bytes while the ByteView passed below points at them; a view of
        // bytes_arg's temporary inside the conditional would dangle. A missing or null "salt" is
        // passed on as no salt.
        std::optional<Bytes> salt;
        if (args.contains("salt") && !args["salt"].is_null())
            salt = bytes_arg(args, "salt");
        const auto okm = hkdf_sha256(bytes_arg(args, "ikm"),
            salt ? std::optional<ByteView>(*salt) : std::nullopt, bytes_arg(args, "info"),
            args.at("length").get<std::size_t>());
        return {{"okm", b64(okm.view())}};
    }
    if (op == "fingerprint") {
        // Order matters: the local id and key first, then the remote pair. The other side has to
        // swap them.
        const auto fp = Fingerprint::create(args.at("version"), args.at("iterations"),
            bytes_arg(args, "localId"), bytes_arg(args, "localKey"), bytes_arg(args, "remoteId"),
            bytes_arg(args, "remoteKey"));
        return {{"display", fp.display()}, {"scannable", b64(fp.scannable().serialize())}};
    }
    if (op == "fingerprint.compare") {
        // Only our own fingerprint is decoded here; the other one goes to compare as raw bytes.
        const auto ours = ScannableFingerprint::deserialize(bytes_arg(args, "scannable"));
        return {{"equal", ours.compare(bytes_arg(args, "theirs"))}};
    }
    if (op == "gcmsiv.encrypt") {
        const Aes256GcmSiv cipher(bytes_arg(args, "key"));
        return {{"ciphertext",
            b64(cipher.encrypt(
                bytes_arg(args, "plaintext"), bytes_arg(args, "nonce"), bytes_arg(args, "aad")))}};
    }
    if (op == "gcmsiv.decrypt") {
        const Aes256GcmSiv cipher(bytes_arg(args, "key"));
        const auto plain = cipher.decrypt(
            bytes_arg(args, "ciphertext"), bytes_arg(args, "nonce"), bytes_arg(args, "aad"));
        return {{"plaintext", b64(plain.view())}};
    }
    throw BadRequest("unknown op " + op);
}

} // namespace

int main(int argc, char **argv)
{
    std::unique_ptr<Rng> rng = std::make_unique<SystemRng>();
    // Stopping at i + 1 < argc guarantees that a value follows the flag. With "--seed 5", argc is
    // 3 and only i = 1 is tried, reading argv[2]. If the flag is repeated, the last one wins.
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) == "--seed")
            rng = std::make_unique<SeededRng>(std::stoull(argv[i + 1]));
    }
    Peer peer(std::move(rng));
    std::string line;
    while (std::getline(std::cin, line)) {
        // Blank lines get no response, so a driver must not wait for one.
        if (line.empty())
            continue;
        json response;
        // Two levels of try: the outer one also covers parsing, where no request id is known yet.
        // Only library errors are caught inside; BadRequest and JSON exceptions pass on to the
        // outer handlers.
        try {
            const json request = json::parse(line);
            // Set before the operation runs, so that a failure still carries the id the driver
            // needs to match it. A line that is not valid JSON is answered without an id.
            response["id"] = request.value("id", json(nullptr));
            try {
                // The right-hand side is evaluated first, so when handle throws, no "result"
                // member is created beside the error.
                response["result"] = peer.handle(
                    request.at("op").get<std::string>(), request.value("args", json::object()));
                response["ok"] = true;
            } catch (const Error &e) {
                response["ok"] = false;
                response["error"] = {{"code", peer::error_name(e.code())}, {"message", e.what()}};
            }
        } catch (const Error &e) {
            response["ok"] = false;
            response["error"] = {{"code", peer::error_name(e.code())}, {"message", e.what()}};
        } catch (const std::exception &e) {
            // Any standard exception that is not a library Error ends up here, such as a missing
            // member, a wrong JSON type or our own BadRequest. All share one code and differ only
            // in the message.
            response["ok"] = false;
            response["error"] = {{"code", "BadRequest"}, {"message", e.what()}};
        }
        // dump() without an indent escapes line breaks inside strings, which keeps a response on
        // one line. The flush is needed because a driver on a pipe waits for this answer before it
        // sends more.
        std::cout << response.dump() << '\n' << std::flush;
    }
    return 0;
}
