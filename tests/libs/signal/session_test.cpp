// Sessions end to end between two of our own parties: PQXDH set-up, the switch from PreKey to
// Whisper messages, long conversations with loss, reordering and repeats, and the error cases.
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

const char *kAliceAci = "9d0652a3-dcc3-4d11-975f-74d61598733f";
const char *kBobAci = "796abedb-ca4e-4f18-8803-1fde5b921f9f";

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
        EXPECT_EQ(bob.receive(alice, early[0]), "early 0");
        EXPECT_EQ(bob.store.pre_keys().count(PreKeyId {5}), one_time ? 0u : 1u);
        ASSERT_EQ(bob.store.kyber_uses().size(), 1u);
        EXPECT_EQ(bob.store.kyber_uses()[0].kyber_id, KyberPreKeyId {5});

        const auto reply = bob.send(alice, "hello alice");
        EXPECT_EQ(reply.type, CiphertextMessageType::Whisper);
        EXPECT_EQ(alice.receive(bob, reply), "hello alice");
        EXPECT_EQ(alice.send(bob, "now plain").type, CiphertextMessageType::Whisper);
        EXPECT_EQ(bob.receive(alice, early[1]), "early 1");
        EXPECT_EQ(
            error_code_of([&] { bob.receive(alice, early[1]); }), ErrorCode::DuplicatedMessage);
        EXPECT_EQ(bob.store.kyber_uses().size(), 1u);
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
    EXPECT_EQ(parsed.message().addresses()->size(), 36u);

    // The same bytes arriving for another recipient, or from another sender, are refused.
    Party other_bob("11111111-ca4e-4f18-8803-1fde5b921f9f", 2, 20);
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
            recent.push_back(item);
            if (gen() % 8 == 0) {
                const auto &again
                    = recent[recent.size() - 1 - gen() % std::min<std::size_t>(recent.size(), 15)];
                Party &to2 = again.to_bob ? bob : alice;
                Party &from2 = again.to_bob ? alice : bob;
                EXPECT_EQ(error_code_of([&] { to2.receive(from2, again.message); }),
                    ErrorCode::DuplicatedMessage);
                ++duplicates;
            }
        }
        if (recent.size() > 30)
            recent.erase(recent.begin(), recent.end() - 15);
    }
    EXPECT_GT(received, 300);
    EXPECT_GT(duplicates, 20);
}

TEST(Session, RefusesTamperedForeignAndReplayedInput)
{
    Party alice(kAliceAci, 1, 5), bob(kBobAci, 2, 6);
    alice.start_session(bob, bob.publish(1));
    ASSERT_EQ(bob.receive(alice, alice.send(bob, "hi")), "hi");
    ASSERT_EQ(alice.receive(bob, bob.send(alice, "hi back")), "hi back");
    const auto good = alice.send(bob, "payload payload payload");

    auto with_byte = [&](std::size_t index, std::uint8_t value) {
        CiphertextMessage m = good;
        m.serialized[index] = value;
        return m;
    };
    const std::size_t last = good.serialized.size() - 1;
    const struct
    {
        const char *why;
        CiphertextMessage message;
        ErrorCode code;
    } cases[] = {
        {"MAC byte flipped", with_byte(last, good.serialized[last] ^ 1), ErrorCode::InvalidMessage},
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
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(error_code_of([&] { bob.receive(alice, c.message); }), c.code);
    }
    EXPECT_EQ(bob.receive(alice, good), "payload payload payload"); // failures changed nothing
}

TEST(Session, BundlesWithBadSignaturesOrUntrustedIdentitiesAreRefused)
{
    Party alice(kAliceAci, 1, 7), bob(kBobAci, 2, 8);
    auto bundle = bob.publish(1);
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
    Party impostor(kBobAci, 3, 9);
    EXPECT_EQ(error_code_of([&] { alice.start_session(impostor, impostor.publish(1)); }),
        ErrorCode::UntrustedIdentity);

    const auto first = alice.send(bob, "x");
    bob.store.set_refuse_all_identities(true);
    EXPECT_EQ(error_code_of([&] { bob.receive(alice, first); }), ErrorCode::UntrustedIdentity);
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
    alice_again.start_session(bob, bundle);
    Party &carol = alice_again;
    const auto second = carol.send(bob, "two");
    // Identity changed under the same address: refused before any pre-key is looked at.
    EXPECT_EQ(error_code_of([&] { bob.receive(carol, second); }), ErrorCode::UntrustedIdentity);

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
    for (std::uint32_t i = 0; i <= kMaxForwardJumps + 1; ++i)
        sent.push_back(alice.send(bob, "n"));
    EXPECT_EQ(error_code_of([&] { bob.receive(alice, sent.back()); }), ErrorCode::InvalidMessage);
    // The post-quantum chain counts from the first message of the session, two ahead of this
    // chain's counter, and has the same limit.
    EXPECT_EQ(error_code_of([&] { bob.receive(alice, sent[kMaxForwardJumps]); }),
        ErrorCode::InvalidMessage);
    EXPECT_EQ(bob.receive(alice, sent[kMaxForwardJumps - 1]), "n"); // exactly at the limit
    // Only the newest 2000 skipped keys are kept.
    EXPECT_EQ(bob.receive(alice, sent[kMaxForwardJumps - 2]), "n");
    EXPECT_EQ(error_code_of([&] { bob.receive(alice, sent[10]); }), ErrorCode::DuplicatedMessage);
}

TEST(Session, UnansweredSessionsExpireAfterThirtyDays)
{
    Party alice(kAliceAci, 1, 16), bob(kBobAci, 2, 17);
    alice.start_session(bob, bob.publish(1));
    const Timestamp later {kNow.millis + 31ULL * 24 * 3600 * 1000};
    EXPECT_TRUE(alice.store.load_session(bob.address)->has_usable_current_state(kNow));
    EXPECT_FALSE(alice.store.load_session(bob.address)->has_usable_current_state(later));
    EXPECT_EQ(error_code_of([&] { alice.send(bob, "late", later); }), ErrorCode::SessionNotFound);
    EXPECT_EQ(error_code_of([&] { bob.send(alice, "none"); }), ErrorCode::SessionNotFound);
}
