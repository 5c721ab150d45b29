// Sessions end to end between two of our own parties: PQXDH set-up, the switch from PreKey to
// Whisper messages, long conversations with loss, reordering and repeats, and the error cases.
#include "protocol/ratchet.h"
#include "protocol/session_record_access.h"
#include "session_fixture.h"
#include "sigproto_test_util.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <random>
#include <sigproto/session.h>

using namespace sigproto;
using sigproto::test::error_code_of;
using sigproto::test::kNow;
using sigproto::test::Party;

namespace {

// Both names are UUIDs, which is what makes messages carry the address binding. A plain name would
// leave it out.
const char *kAliceAci = "9d0652a3-dcc3-4d11-975f-74d61598733f";
const char *kBobAci = "796abedb-ca4e-4f18-8803-1fde5b921f9f";

// The next message `from` would send, as written by someone who knows the classical chain but
// not the post-quantum one: message keys unsalted, the post-quantum field set to `pq` (any
// version byte), the MAC right for both. The sender's own state does not move.
CiphertextMessage forge_with_pq_field(Party &from, const Party &to, const Bytes &pq)
{
    // Kept to put the sender back afterwards. The session must have a sending chain, since its key
    // is read without a check.
    const auto record = *from.store.load_session(to.address);
    auto stripped = record;
    auto &state = *detail::SessionRecordAccess::current(stripped);
    const auto &key = *state.sender_chain->chain_key;
    const detail::ChainKey chain {key.key, key.index};
    // The keys for the counter the next message will have, derived without a post-quantum salt.
    // They match what send uses below once the ratchet state is empty, so the MAC made here
    // belongs to the same key set as the ciphertext.
    const auto keys
        = detail::MessageKeys::derive(chain.message_key_seed().view(), chain.index, std::nullopt);
    state.pq_ratchet_state.clear();
    // send loads its session from the store, so the stripped record has to be there during the
    // call. Storing the original again undoes the step of the chain, and the next real message
    // gets the same counter as the forged one.
    from.store.store_session(to.address, stripped);
    const auto plain = from.send(to, "forged");
    from.store.store_session(to.address, record);

    const auto local = PublicKey::deserialize(state.local_identity_public);
    const auto remote = PublicKey::deserialize(state.remote_identity_public);
    // Rebuilds the message with the ciphertext and counters unchanged and pq put in, then computes
    // a new MAC over the result. Sender identity goes before receiver identity, so local comes
    // first.
    const auto reseal = [&](const SignalMessage &m) {
        return SignalMessage::create({.message_version = m.message_version(),
                                         .sender_ratchet_key = m.sender_ratchet_key(),
                                         .counter = m.counter(),
                                         .previous_counter = m.previous_counter(),
                                         .ciphertext = m.body(),
                                         .pq_ratchet = pq,
                                         .addresses = m.addresses()},
            keys.mac_key.view(), local, remote);
    };
    if (plain.type == CiphertextMessageType::Whisper)
        return {plain.type, reseal(SignalMessage::deserialize(plain.serialized)).serialized()};
    // A PreKey message wraps the Whisper message. create takes no key for the wrapper, so its
    // fields are copied as they are and only the inner message is sealed again.
    const auto outer = PreKeySignalMessage::deserialize(plain.serialized);
    return {plain.type,
        PreKeySignalMessage::create({.message_version = outer.message_version(),
                                        .registration_id = outer.registration_id(),
                                        .pre_key_id = outer.pre_key_id(),
                                        .signed_pre_key_id = outer.signed_pre_key_id(),
                                        .kyber = outer.kyber(),
                                        .base_key = outer.base_key(),
                                        .identity_key = outer.identity_key()},
            reseal(outer.message()))
            .serialized()};
}

// A post-quantum field that is well formed but for its version byte (every one but 1).
std::vector<std::pair<std::string, Bytes>> foreign_pq_fields()
{
    // Gives 255 fields, versions 0 and 2 to 255. With version 1 the bytes would be 01010100, a
    // field the ratchet really sends, so the version byte alone is wrong.
    std::vector<std::pair<std::string, Bytes>> out;
    for (int version = 0; version < 256; ++version) {
        if (version != 1)
            out.push_back({"post-quantum version " + std::to_string(version),
                Bytes {static_cast<std::uint8_t>(version), 0x01, 0x01, 0x00}});
    }
    return out;
}

} // namespace

TEST(Session, PreKeyMessagesUntilTheFirstReplyThenWhisperMessages)
{
    for (bool one_time : {true, false}) {
        SCOPED_TRACE(one_time ? "with one-time pre-key" : "without one-time pre-key");
        Party alice(kAliceAci, 11, 1), bob(kBobAci, 22, 2);
        alice.start_session(bob, bob.publish(5, one_time));

        std::vector<CiphertextMessage> early;
        for (int i = 0; i < 3; ++i) {
            early.push_back(alice.send(bob, "early " + std::to_string(i)));
            EXPECT_EQ(early.back().type, CiphertextMessageType::PreKey);
        }
        // Delivered out of order: every one carries the same set-up.
        EXPECT_EQ(bob.receive(alice, early[2]), "early 2");
        // Bob already has the session from early[2]. This message must be matched to it and opened
        // with a skipped key, since its one-time pre-key may be gone.
        EXPECT_EQ(bob.receive(alice, early[0]), "early 0");
        // The first message uses up the one-time pre-key. Without one in the bundle, the store
        // still holds pre-key 5 and nothing removes it, hence the count of 1.
        EXPECT_EQ(bob.store.pre_keys().count(PreKeyId {5}), one_time ? 0u : 1u);
        // Two messages have arrived but one session was set up, so one Kyber use is recorded.
        ASSERT_EQ(bob.store.kyber_uses().size(), 1u);
        EXPECT_EQ(bob.store.kyber_uses()[0].kyber_id, KyberPreKeyId {5});

        const auto reply = bob.send(alice, "hello alice");
        EXPECT_EQ(reply.type, CiphertextMessageType::Whisper);
        EXPECT_EQ(alice.receive(bob, reply), "hello alice");
        EXPECT_EQ(alice.send(bob, "now plain").type, CiphertextMessageType::Whisper);
        // Still a PreKey message, arriving after Alice has moved on to Whisper messages. Its
        // skipped key was kept and serves once, so the repeat below is a duplicate.
        EXPECT_EQ(bob.receive(alice, early[1]), "early 1");
        EXPECT_EQ(
            error_code_of([&] { bob.receive(alice, early[1]); }), ErrorCode::DuplicatedMessage);
        EXPECT_EQ(bob.store.kyber_uses().size(), 1u);
        // Alice knows Bob's registration id from his bundle, and Bob knows hers from the PreKey
        // message.
        EXPECT_EQ(alice.store.load_session(bob.address)->remote_registration_id(), 22u);
        EXPECT_EQ(bob.store.load_session(alice.address)->remote_registration_id(), 11u);
    }
}

TEST(Session, PreKeyMessagesAreBoundToBothServiceIds)
{
    Party alice(kAliceAci, 1, 18), bob(kBobAci, 2, 19);
    alice.start_session(bob, bob.publish(1));
    const auto first = alice.send(bob, "bound");
    const auto parsed = PreKeySignalMessage::deserialize(first.serialized);
    ASSERT_TRUE(parsed.message().addresses());
    // Both ends at 18 bytes each: a 17-byte service id and one byte for the device.
    EXPECT_EQ(parsed.message().addresses()->size(), 36u);

    // The same bytes arriving for another recipient, or from another sender, are refused.
    Party other_bob("11111111-ca4e-4f18-8803-1fde5b921f9f", 2, 20);
    // With Bob's store this party has his identity and pre-keys, so the address is the one thing
    // left to cause the refusal.
    other_bob.store = bob.store;
    EXPECT_EQ(error_code_of([&] { other_bob.receive(alice, first); }), ErrorCode::InvalidMessage);
    EXPECT_EQ(bob.receive(alice, first), "bound");

    // Names that are not service ids carry no binding.
    Party carol("carol/1/0a", 3, 21), dave("dave/account-store", 4, 22);
    carol.start_session(dave, dave.publish(1));
    EXPECT_FALSE(
        PreKeySignalMessage::deserialize(carol.send(dave, "x").serialized).message().addresses());
}

TEST(Session, LongConversationWithLossReorderingAndRepeatsDecryptsEachMessageOnce)
{
    // Rounds of bursts from one side, delivered shuffled with losses and repeats. Messages stay
    // within the last two sending chains, as a receiver keeps only five.
    Party alice(kAliceAci, 1, 3), bob(kBobAci, 2, 4);
    alice.start_session(bob, bob.publish(1));
    // A fixed seed keeps the run repeatable, though std::shuffle may order bursts differently with
    // another standard library.
    std::mt19937 gen(20261214);
    struct Sent
    {
        CiphertextMessage message;
        std::string text;
        bool to_bob;
    };
    std::vector<Sent> recent;
    int sent = 0, received = 0, duplicates = 0;
    bool alice_turn = true;
    for (int round = 0; round < 80; ++round) {
        // Alice must open, as Bob has no session before her first message arrives. Later the turn
        // passes in about two rounds of three, so a side sometimes sends several bursts on one
        // chain.
        if (round > 0 && gen() % 3 != 0)
            alice_turn = !alice_turn;
        Party &from = alice_turn ? alice : bob;
        Party &to = alice_turn ? bob : alice;
        std::vector<Sent> burst;
        for (int n = 1 + static_cast<int>(gen() % 12); n > 0; --n) {
            const std::string text = "m" + std::to_string(sent++);
            burst.push_back({from.send(to, text), text, alice_turn});
        }
        std::shuffle(burst.begin(), burst.end(), gen);
        for (const auto &item : burst) {
            if (gen() % 25 == 0)
                continue; // lost
            EXPECT_EQ(to.receive(from, item.message), item.text);
            ++received;
            // Lost messages skip this line, so recent holds delivered ones only and a repeat must
            // be reported as a duplicate.
            recent.push_back(item);
            if (gen() % 8 == 0) {
                // Counts back from the newest entry over at most 15. With 20 entries a draw of 14
                // gives index 5, and with 3 entries the draw is at most 2, so the index cannot go
                // below zero.
                const auto &again
                    = recent[recent.size() - 1 - gen() % std::min<std::size_t>(recent.size(), 15)];
                Party &to2 = again.to_bob ? bob : alice;
                Party &from2 = again.to_bob ? alice : bob;
                EXPECT_EQ(error_code_of([&] { to2.receive(from2, again.message); }),
                    ErrorCode::DuplicatedMessage);
                ++duplicates;
            }
        }
        // Keeps the newest 15, as many as a repeat can reach back for.
        if (recent.size() > 30)
            recent.erase(recent.begin(), recent.end() - 15);
    }
    // Guards against a run that tests little. Bursts average 6.5 messages, so 80 rounds give about
    // 520 sent, 500 received and 60 repeats, well above both bounds.
    EXPECT_GT(received, 300);
    EXPECT_GT(duplicates, 20);
}

TEST(Session, RefusesTamperedForeignAndReplayedInput)
{
    Party alice(kAliceAci, 1, 5), bob(kBobAci, 2, 6);
    alice.start_session(bob, bob.publish(1));
    // A first PreKey message with the MAC intact but the post-quantum ratchet left out under a
    // version we do not speak: refused without touching the pre-keys.
    for (const auto &[why, pq] : foreign_pq_fields()) {
        SCOPED_TRACE("PreKey message, " + why);
        // Forging leaves Alice's session where it was, so each version is tried on the same first
        // message of the chain.
        const auto forged = forge_with_pq_field(alice, bob, pq);
        ASSERT_EQ(forged.type, CiphertextMessageType::PreKey);
        EXPECT_EQ(error_code_of([&] { bob.receive(alice, forged); }), ErrorCode::InvalidMessage);
    }
    // No refusal may leave a trace: no Kyber use is recorded, and the real first message below
    // still finds the pre-keys it needs.
    EXPECT_TRUE(bob.store.kyber_uses().empty());
    ASSERT_EQ(bob.receive(alice, alice.send(bob, "hi")), "hi");
    ASSERT_EQ(alice.receive(bob, bob.send(alice, "hi back")), "hi back");
    for (int i = 0; i < 30; ++i) { // well into the post-quantum ratchet
        ASSERT_EQ(bob.receive(alice, alice.send(bob, "a")), "a");
        ASSERT_EQ(alice.receive(bob, bob.send(alice, "b")), "b");
    }

    // What an outsider can make, each tried on either end; none changes the session.
    for (const bool bob_receives : {true, false}) {
        SCOPED_TRACE(bob_receives ? "responder receives" : "initiator receives");
        Party &sender = bob_receives ? alice : bob;
        Party &receiver = bob_receives ? bob : alice;
        // With the MAC intact: the post-quantum field under another version, at the counter
        // `good` will have, so a refusal must not take its key.
        std::vector<std::pair<std::string, CiphertextMessage>> forged;
        // Must run before good is sent. Each forgery restores the sender's state, so they share
        // the counter that good then takes.
        for (const auto &[why, pq] : foreign_pq_fields())
            forged.push_back({why, forge_with_pq_field(sender, receiver, pq)});
        const auto good = sender.send(receiver, "payload payload payload");
        auto with_byte = [&](std::size_t index, std::uint8_t value) {
            CiphertextMessage m = good;
            m.serialized[index] = value;
            return m;
        };
        // The message ends in an 8-byte MAC, so last is a MAC byte and last - 12 lies ahead of it,
        // among the bytes the MAC covers.
        const std::size_t last = good.serialized.size() - 1;
        struct Case
        {
            std::string why;
            CiphertextMessage message;
            ErrorCode code;
        };
        // The high half of the first byte is the message's version: 0x54 says 5, 0x24 says 2 and
        // 0x34 says 3. Version 3 is a known one, so it gets past the version check and is refused
        // as a message. The eight-byte prefix has no room for a version byte and a MAC.
        std::vector<Case> cases = {
            {"MAC byte flipped", with_byte(last, good.serialized[last] ^ 1),
                ErrorCode::InvalidMessage},
            {"body byte flipped", with_byte(last - 12, good.serialized[last - 12] ^ 1),
                ErrorCode::InvalidMessage},
            {"version 5", with_byte(0, 0x54), ErrorCode::UnrecognizedCiphertextVersion},
            {"version 2", with_byte(0, 0x24), ErrorCode::LegacyCiphertextVersion},
            {"version 3 on a version-4 session", with_byte(0, 0x34), ErrorCode::InvalidMessage},
            {"too short",
                {CiphertextMessageType::Whisper,
                    Bytes(good.serialized.begin(), good.serialized.begin() + 8)},
                ErrorCode::CiphertextMessageTooShort},
        };
        for (const auto &[why, message] : forged)
            cases.push_back({why, message, ErrorCode::InvalidMessage});
        for (const auto &c : cases) {
            SCOPED_TRACE(c.why);
            EXPECT_EQ(error_code_of([&] { receiver.receive(sender, c.message); }), c.code);
        }
        // Shows that the refusals changed nothing: had one of them used up the key for this
        // counter, good would now be a duplicate. The reply checks the other direction.
        EXPECT_EQ(receiver.receive(sender, good), "payload payload payload");
        EXPECT_EQ(sender.receive(receiver, receiver.send(sender, "still here")), "still here");
    }
}

TEST(Session, BundlesWithBadSignaturesOrUntrustedIdentitiesAreRefused)
{
    Party alice(kAliceAci, 1, 7), bob(kBobAci, 2, 8);
    auto bundle = bob.publish(1);
    // Changes are made to copies, one bit in one signature each, so the untouched bundle can still
    // start a session below.
    auto bad_signed = bundle;
    bad_signed.signed_pre_key_signature[5] ^= 1;
    auto bad_kyber = bundle;
    bad_kyber.kyber_pre_key_signature[5] ^= 1;
    EXPECT_EQ(error_code_of([&] { alice.start_session(bob, bad_signed); }),
        ErrorCode::SignatureValidationFailed);
    EXPECT_EQ(error_code_of([&] { alice.start_session(bob, bad_kyber); }),
        ErrorCode::SignatureValidationFailed);
    EXPECT_FALSE(alice.store.load_session(bob.address));

    alice.start_session(bob, bundle);
    // Has Bob's address but an identity of his own. His bundle is signed correctly, so the refusal
    // must come from the identity Alice stored for that address.
    Party impostor(kBobAci, 3, 9);
    EXPECT_EQ(error_code_of([&] { alice.start_session(impostor, impostor.publish(1)); }),
        ErrorCode::UntrustedIdentity);

    const auto first = alice.send(bob, "x");
    bob.store.set_refuse_all_identities(true);
    EXPECT_EQ(error_code_of([&] { bob.receive(alice, first); }), ErrorCode::UntrustedIdentity);
    // Identity is checked before the one-time pre-key is removed, so a refused sender cannot use
    // it up.
    EXPECT_EQ(bob.store.pre_keys().count(PreKeyId {1}), 1u); // nothing consumed
}

TEST(Session, OneTimePreKeyServesOnlyOneSession)
{
    Party alice(kAliceAci, 1, 10), bob(kBobAci, 2, 11);
    const auto bundle = bob.publish(1);
    alice.start_session(bob, bundle);
    ASSERT_EQ(bob.receive(alice, alice.send(bob, "one")), "one");
    Party alice_again(kAliceAci, 1, 12); // lost her state, same address, new identity
    bob.store.set_refuse_all_identities(false);
    // Starting a session needs nothing from Bob but the bundle, so this works although its
    // one-time pre-key is spent. The failure comes when he receives.
    alice_again.start_session(bob, bundle);
    Party &carol = alice_again;
    const auto second = carol.send(bob, "two");
    // Identity changed under the same address: refused before any pre-key is looked at.
    EXPECT_EQ(error_code_of([&] { bob.receive(carol, second); }), ErrorCode::UntrustedIdentity);

    // A new address has no stored identity to conflict with, so Dave's message gets as far as the
    // pre-key lookup and fails there.
    Party dave("0e3b8a2e-2b1a-4a8e-9d5d-3f3a7c1b2a10", 4, 13);
    dave.start_session(bob, bundle);
    EXPECT_EQ(error_code_of([&] { bob.receive(dave, dave.send(bob, "three")); }),
        ErrorCode::InvalidPreKeyId);
}

TEST(Session, CounterJumpsBeyondTheLimitAreRefused)
{
    Party alice(kAliceAci, 1, 14), bob(kBobAci, 2, 15);
    alice.start_session(bob, bob.publish(1));
    ASSERT_EQ(bob.receive(alice, alice.send(bob, "a")), "a");
    ASSERT_EQ(alice.receive(bob, bob.send(alice, "b")), "b");
    std::vector<CiphertextMessage> sent;
    // Bob's reply gave Alice a new sending chain, so index i here is also the counter: 0 up to
    // kMaxForwardJumps + 1.
    for (std::uint32_t i = 0; i <= kMaxForwardJumps + 1; ++i)
        sent.push_back(alice.send(bob, "n"));
    // Bob has seen nothing of this chain, so the newest message would need a jump of one more than
    // the limit. The refusal leaves his chain at the start for the attempts below.
    EXPECT_EQ(error_code_of([&] { bob.receive(alice, sent.back()); }), ErrorCode::InvalidMessage);
    // The post-quantum chain counts from the first message of the session, two ahead of this
    // chain's counter, and has the same limit.
    EXPECT_EQ(error_code_of([&] { bob.receive(alice, sent[kMaxForwardJumps]); }),
        ErrorCode::InvalidMessage);
    EXPECT_EQ(bob.receive(alice, sent[kMaxForwardJumps - 1]), "n"); // exactly at the limit
    // Only the newest 2000 skipped keys are kept.
    EXPECT_EQ(bob.receive(alice, sent[kMaxForwardJumps - 2]), "n");
    // This message was never opened, but its key was among the oldest skipped ones and has been
    // dropped. A counter behind the chain without a stored key is reported as a duplicate.
    EXPECT_EQ(error_code_of([&] { bob.receive(alice, sent[10]); }), ErrorCode::DuplicatedMessage);
}

TEST(Session, UnansweredSessionsExpireAfterThirtyDays)
{
    Party alice(kAliceAci, 1, 16), bob(kBobAci, 2, 17);
    alice.start_session(bob, bob.publish(1));
    // One day past the limit. 31 days are 2,678,400,000 ms, more than a 32-bit int can hold, so
    // the ULL is needed.
    const Timestamp later {kNow.millis + 31ULL * 24 * 3600 * 1000};
    EXPECT_TRUE(alice.store.load_session(bob.address)->has_usable_current_state(kNow));
    EXPECT_FALSE(alice.store.load_session(bob.address)->has_usable_current_state(later));
    EXPECT_EQ(error_code_of([&] { alice.send(bob, "late", later); }), ErrorCode::SessionNotFound);
    // Bob never received a message, so he has no session at all. It is the same code as for
    // Alice's expired one.
    EXPECT_EQ(error_code_of([&] { bob.send(alice, "none"); }), ErrorCode::SessionNotFound);
}
