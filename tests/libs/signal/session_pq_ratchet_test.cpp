// Sessions and the post-quantum ratchet: every new session runs it and every message carries
// it; a session stored before it existed (no ratchet state) still opens and goes on without it.
#include "protocol/session_record_access.h"
#include "session_fixture.h"
#include "sigproto_test_util.h"
#include "spqr/pq_ratchet.h"

#include <gtest/gtest.h>
#include <sigproto/messages.h>

using namespace sigproto;
using sigproto::test::error_code_of;
using sigproto::test::Party;

namespace {

const char *kAliceAci = "5d0652a3-dcc3-4d11-975f-74d61598733f";
const char *kBobAci = "396abedb-ca4e-4f18-8803-1fde5b921f9f";

detail::SessionStructure &current(SessionRecord &record)
{
    return *detail::SessionRecordAccess::current(record);
}

// Takes the ratchet state out of a party's current session, as records written before it had.
void strip_ratchet(Party &party, const Party &peer)
{
    auto record = *party.store.load_session(peer.address);
    current(record).pq_ratchet_state.clear();
    party.store.store_session(peer.address, record);
}

Bytes pq_message_of(const CiphertextMessage &message)
{
    if (message.type == CiphertextMessageType::PreKey)
        return PreKeySignalMessage::deserialize(message.serialized).message().pq_ratchet();
    return SignalMessage::deserialize(message.serialized).pq_ratchet();
}

int ratchet_kind(Party &party, const Party &peer)
{
    auto record = *party.store.load_session(peer.address);
    return detail::spqr::summarize(current(record).pq_ratchet_state).kind;
}

} // namespace

TEST(SessionPqRatchet, NewSessionsRunItFromTheFirstMessage)
{
    Party alice(kAliceAci, 1, 31), bob(kBobAci, 2, 32);
    alice.start_session(bob, bob.publish(1));
    EXPECT_EQ(ratchet_kind(alice, bob), 1); // keys not yet sampled
    const auto first = alice.send(bob, "first");
    EXPECT_EQ(pq_message_of(first).size(), 37u); // a header chunk
    EXPECT_EQ(bob.receive(alice, first), "first");
    EXPECT_EQ(ratchet_kind(bob, alice), 6); // waiting for the rest of the header
    const auto reply = bob.send(alice, "reply");
    EXPECT_EQ(test::to_hex(pq_message_of(reply)), "01010100");
    EXPECT_EQ(alice.receive(bob, reply), "reply");

    // Dozens of alternating messages finish an epoch on both sides.
    for (int i = 0; i < 120; ++i) {
        EXPECT_EQ(bob.receive(alice, alice.send(bob, "a")), "a");
        EXPECT_EQ(alice.receive(bob, bob.send(alice, "b")), "b");
    }
    auto record = *alice.store.load_session(bob.address);
    EXPECT_GE(detail::spqr::summarize(current(record).pq_ratchet_state).epoch, 2u);
}

TEST(SessionPqRatchet, SessionsStoredWithoutItContinueWithoutIt)
{
    Party alice(kAliceAci, 1, 33), bob(kBobAci, 2, 34);
    alice.start_session(bob, bob.publish(1));
    ASSERT_EQ(bob.receive(alice, alice.send(bob, "hello")), "hello");
    ASSERT_EQ(alice.receive(bob, bob.send(alice, "hi")), "hi");
    strip_ratchet(alice, bob);
    strip_ratchet(bob, alice);

    for (int i = 0; i < 20; ++i) {
        const auto m = alice.send(bob, "old " + std::to_string(i));
        EXPECT_TRUE(pq_message_of(m).empty());
        EXPECT_EQ(bob.receive(alice, m), "old " + std::to_string(i));
        EXPECT_EQ(alice.receive(bob, bob.send(alice, "back")), "back");
    }
    for (Party *p : {&alice, &bob}) {
        auto record = *p->store.load_session(p == &alice ? bob.address : alice.address);
        EXPECT_TRUE(current(record).pq_ratchet_state.empty());
        const auto bytes = record.serialize();
        EXPECT_EQ(test::to_hex(SessionRecord::deserialize(bytes.view()).serialize().view()),
            test::to_hex(bytes.view()));
    }
}

// A session that runs the ratchet refuses a peer that dropped it, in either direction.
TEST(SessionPqRatchet, APeerWithoutItIsRefused)
{
    Party alice(kAliceAci, 1, 35), bob(kBobAci, 2, 36);
    alice.start_session(bob, bob.publish(1));
    ASSERT_EQ(bob.receive(alice, alice.send(bob, "hello")), "hello");
    strip_ratchet(bob, alice);
    EXPECT_EQ(error_code_of([&] { alice.receive(bob, bob.send(alice, "no ratchet")); }),
        ErrorCode::InvalidMessage);
}
