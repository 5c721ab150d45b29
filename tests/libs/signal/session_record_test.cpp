// SessionRecord: byte-exact round trips, the archive limit, and refusal of malformed bytes.
#include "session_fixture.h"
#include "sigproto_test_util.h"

#include <gtest/gtest.h>
#include <sigproto/session_record.h>

using namespace sigproto;
using sigproto::test::error_code_of;
using sigproto::test::Party;
using sigproto::test::to_hex;

TEST(SessionRecord, RoundTripsByteForByteInEveryPhase)
{
    Party alice("alice", 1, 30), bob("bob", 2, 31);
    alice.start_session(bob, bob.publish(1));
    // Compares two serializations, so a field lost or reordered in parsing shows up even if
    // nothing else reads it.
    auto check = [](Party &p, const Party &peer) {
        const auto bytes = p.store.load_session(peer.address)->serialize();
        EXPECT_EQ(to_hex(SessionRecord::deserialize(bytes.view()).serialize().view()),
            to_hex(bytes.view()));
    };
    // Alice has had no reply yet, so her record still carries the pending pre-key data.
    check(alice, bob);
    bob.receive(alice, alice.send(bob, "1"));
    check(bob, alice);
    for (int i = 0; i < 5; ++i) {
        alice.receive(bob, bob.send(alice, "2"));
        // Never delivered. Alice learns of the gap when Bob's next chain arrives, so her record
        // also holds skipped message keys.
        bob.send(alice, "skipped");
        bob.receive(alice, alice.send(bob, "3"));
    }
    check(alice, bob);
    check(bob, alice);
}

TEST(SessionRecord, KeepsAtMostFortyArchivedStates)
{
    Party alice("alice", 1, 32), bob("bob", 2, 33);
    // The first bundle sets the current state and each later one archives the state before it: 42
    // archived in total, two over the limit.
    for (std::uint32_t i = 1; i <= 43; ++i)
        alice.start_session(bob, bob.publish(i, false));
    // This is a copy and is not stored back, so archiving its current state below leaves Alice's
    // stored session able to send.
    auto record = *alice.store.load_session(bob.address);
    EXPECT_TRUE(record.has_current_state());
    EXPECT_EQ(record.previous_state_count(), kArchivedStatesMaxLength);
    record.archive_current_state();
    EXPECT_FALSE(record.has_current_state());
    EXPECT_EQ(error_code_of([&] { record.local_registration_id(); }), ErrorCode::SessionNotFound);
    // The newest PreKey message still opens a session; an archived one too (promoted back).
    EXPECT_EQ(bob.receive(alice, alice.send(bob, "latest")), "latest");
}

TEST(SessionRecord, RefusesBytesThatAreNotARecord)
{
    // The second case is well formed outside and broken inside: field 1 holds two bytes, and 0x0b
    // there has the group wire type.
    const struct
    {
        const char *why;
        Bytes input;
    } cases[] = {
        {"truncated length", {0x0a, 0x05, 0x08}},
        {"bad wire type inside the state", {0x0a, 0x02, 0x0b, 0x00}},
        {"overlong varint", Bytes(11, 0xff)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(error_code_of([&] { SessionRecord::deserialize(c.input); }),
            ErrorCode::InvalidSessionStructure);
    }
    // No bytes at all is a valid record without sessions, not a malformed one.
    EXPECT_FALSE(SessionRecord::deserialize({}).has_current_state());
}
