// The post-quantum ratchet on its own: chain keys, the wire message, and long exchanges between
// two states with losses, reordering and repeats that must agree on every key, pass every state
// and several epochs, and re-encode their stored form byte for byte.
#include "sigproto_test_util.h"
#include "spqr/chain.h"
#include "spqr/pq_ratchet.h"
#include "spqr/v1_states.h"

#include <algorithm>
#include <deque>
#include <gtest/gtest.h>
#include <random>
#include <set>
#include <sigproto/crypto.h>

using sigproto::Bytes;
using sigproto::ByteView;
using sigproto::ErrorCode;
using sigproto::test::error_code_of;
using sigproto::test::to_hex;
namespace spqr = sigproto::detail::spqr;

namespace {

std::string hex_of(const sigproto::SecretBytes &b)
{
    return to_hex(b.view());
}

// Both ends must start from the same authentication key, or no derived key would agree.
const Bytes kAuthKey(32, 0x29);

} // namespace

TEST(SpqrChain, BothEndsDeriveTheSameKeys)
{
    // The two directions are opposite, so what one chain sends is what the other receives. Empty
    // parameters select the defaults.
    spqr::Chain a(kAuthKey, spqr::Direction::AliceToBob, {});
    spqr::Chain b(kAuthKey, spqr::Direction::BobToAlice, {});
    // Indices start at 1 in each direction, so b's first key below has index 1 as well.
    auto [i1, k1] = a.send_key(0);
    EXPECT_EQ(i1, 1u);
    EXPECT_EQ(hex_of(k1), hex_of(b.recv_key(0, 1)));
    auto [j1, m1] = b.send_key(0);
    EXPECT_EQ(j1, 1u);
    EXPECT_NE(hex_of(m1), hex_of(k1)); // each direction has its own stream
    EXPECT_EQ(hex_of(m1), hex_of(a.recv_key(0, 1)));

    const Bytes secret(32, 7);
    // Each side must add the epoch, with the same secret, before keys of epoch 1 can be asked for.
    a.add_epoch(1, secret);
    b.add_epoch(1, secret);
    std::vector<std::pair<std::uint32_t, std::string>> sent;
    for (int i = 0; i < 50; ++i) {
        auto [index, key] = a.send_key(1);
        sent.emplace_back(index, hex_of(key));
    }
    std::mt19937 gen(1);
    // Shuffling makes the receiver skip forward and come back: if index 40 arrives first, keys 1
    // to 39 have to be kept until they are asked for.
    std::shuffle(sent.begin(), sent.end(), gen);
    for (const auto &[index, key] : sent)
        EXPECT_EQ(hex_of(b.recv_key(1, index)), key);
    // Keys of the older epoch are still there for late messages.
    EXPECT_EQ(a.send_key(1).first, 51u);
    // b has not sent in epoch 1 yet, so it may still send in epoch 0, and a must still be able to
    // receive there although it has itself moved on.
    auto [j2, m2] = b.send_key(0);
    EXPECT_EQ(hex_of(a.recv_key(0, j2)), hex_of(m2));
}

// The chain's step is HKDF written out over SHA-256 midstates; its keys, walked to, skipped over
// and kept, must be those of the plain definition.
TEST(SpqrChain, KeysFollowTheHkdfDefinition)
{
    const Bytes zeros(32, 0);
    // The label goes into the derivation byte for byte, so its two spaces before "Start" matter;
    // the label of the later steps has just one before "Next".
    const std::string start_label = "Signal PQ Ratchet V1 Chain  Start";
    const auto start = sigproto::hkdf_sha256(kAuthKey, ByteView(zeros),
        ByteView(reinterpret_cast<const std::uint8_t *>(start_label.data()), start_label.size()),
        96);
    Bytes next(start.view().begin() + 64, start.view().end()); // Bob to Alice: what Alice receives
    // Counters start at 1, so an empty entry at position 0 lets expected[ctr] be the key of that
    // counter.
    std::vector<std::string> expected {""};
    for (std::uint32_t ctr = 1; ctr <= 3000; ++ctr) {
        // The counter comes before the label, high byte first: 258 is written as 00 00 01 02.
        Bytes info {static_cast<std::uint8_t>(ctr >> 24), static_cast<std::uint8_t>(ctr >> 16),
            static_cast<std::uint8_t>(ctr >> 8), static_cast<std::uint8_t>(ctr)};
        const std::string label = "Signal PQ Ratchet V1 Chain Next";
        info.insert(info.end(), label.begin(), label.end());
        // Of the 64 bytes, the first 32 feed the next step and the last 32 are the key given out
        // for this counter.
        const auto out = sigproto::hkdf_sha256(next, ByteView(zeros), info, 64);
        next.assign(out.view().begin(), out.view().begin() + 32);
        expected.push_back(to_hex(out.view().subspan(32)));
    }

    spqr::Chain alice(kAuthKey, spqr::Direction::AliceToBob, {});
    // 7 is reached by skipping, which keeps 1 to 6, so 3 and 1 come from the kept keys. 2999 is a
    // jump of 2992, within the default limit of 25000; 1000 then lies 1999 behind, just inside the
    // default 2000 of kept keys. 3000 is a single step.
    for (const std::uint32_t at : {7u, 3u, 1u, 2999u, 1000u, 1500u, 3000u, 2500u})
        EXPECT_EQ(hex_of(alice.recv_key(0, at)), expected[at]) << "key " << at;
}

TEST(SpqrChain, RefusesKeysItCannotOrMustNotGive)
{
    // Both limits are 10: how far a request may jump ahead and how far back a kept key may lie.
    // The two calls below move the chain to 12, the first by a jump of exactly 10, and leave key
    // 11 unused.
    spqr::Chain a(kAuthKey, spqr::Direction::AliceToBob, {10, 10});
    a.recv_key(0, 10);
    a.recv_key(0, 12);
    // Gives the error's text, so that refusals sharing one code can be told apart; "no error"
    // stands for a call that succeeded.
    const auto message = [](auto f) {
        try {
            f();
        } catch (const sigproto::Error &e) {
            EXPECT_EQ(e.code(), ErrorCode::InvalidMessage);
            return std::string(e.what());
        }
        return std::string("no error");
    };
    // Key 1 lies 11 behind the chain's position of 12, one more than is kept.
    EXPECT_NE(message([&] { a.recv_key(0, 1); }).find("trimmed"), std::string::npos);
    EXPECT_NE(message([&] { a.recv_key(0, 12); }).find("already requested"), std::string::npos);
    // Key 11 was skipped on the way to 12 and is still held. This call hands it out and removes
    // it, which is why the same request fails on the next line.
    EXPECT_NE(message([&] { a.recv_key(0, 11); }).find("no error"), std::string::npos);
    EXPECT_NE(message([&] { a.recv_key(0, 11); }).find("already requested"), std::string::npos);
    // From 12 to 23 is a jump of 11, one over the limit.
    EXPECT_NE(message([&] { a.recv_key(0, 23); }).find("jump"), std::string::npos);
    // Epoch 1 was never added to this chain.
    EXPECT_NE(message([&] { a.recv_key(1, 1); }).find("epoch"), std::string::npos);

    spqr::Chain b(kAuthKey, spqr::Direction::AliceToBob, {});
    b.send_key(0);
    b.add_epoch(1, Bytes(32, 1));
    b.send_key(1);
    // Once a key of epoch 1 has been used for sending, the sending epoch may not go back, although
    // receiving in an older epoch stays possible.
    EXPECT_NE(message([&] { b.send_key(0); }).find("decreased"), std::string::npos);

    // The stored form goes through unchanged, with the defaults stored as zero.
    const auto stored = a.serialize();
    // This chain has moved on, dropped keys and carries limits of its own, so more than the
    // starting values must survive.
    EXPECT_EQ(spqr::Chain::deserialize(stored).serialize(), stored);
    EXPECT_TRUE(spqr::ChainParams {}.serialize().empty());
    const Bytes explicit_defaults = spqr::ChainParams {25000, 2000}.serialize();
    EXPECT_EQ(spqr::ChainParams::deserialize(explicit_defaults).serialize(), explicit_defaults);
}

TEST(SpqrMessage, WireForm)
{
    spqr::WireMessage m;
    m.epoch = 1;
    m.index = 1;
    m.type = spqr::PayloadType::Header;
    m.chunk.index = 0;
    m.chunk.data.fill(0xab);
    const Bytes wire = m.serialize();
    // One byte each for version, epoch, index, type and chunk index, then 32 bytes of chunk data.
    ASSERT_EQ(wire.size(), 37u);
    EXPECT_EQ(to_hex(ByteView(wire).first(5)), "0101010100");
    Bytes with_tail = wire;
    with_tail.push_back(9);
    // Bytes after the chunk are ignored on reading and do not come back on writing.
    EXPECT_EQ(spqr::WireMessage::deserialize(with_tail).serialize(), wire);

    spqr::WireMessage bare;
    bare.epoch = 300;
    bare.index = 0;
    // 300 does not fit in seven bits, so it takes two bytes: ac holds the low seven with the
    // continue bit, 02 the rest. The index and the unset type follow as zeros, and no chunk is
    // written.
    EXPECT_EQ(to_hex(bare.serialize()), "01ac020000");

    // Among these are an empty message, versions 0 and 2, messages that stop before the type, the
    // unknown type 7, a chunk index above 65535 and, with the 62 letters, a chunk of 31 bytes
    // where 32 are needed.
    const std::vector<std::string> refused {"", "00", "02", "01", "0100", "010101", "01010107",
        "0101010200", "01010102ffff0400", "0101010500" + std::string(62, 'a'),
        "01ffffffffffffffffffff01"};
    for (const auto &hex : refused) {
        SCOPED_TRACE(hex);
        EXPECT_EQ(error_code_of([&] { spqr::WireMessage::deserialize(sigproto::test::hex(hex)); }),
            ErrorCode::InvalidMessage);
    }
}

namespace {

// One end of a conversation, with a record of the kinds of state it went through and the highest
// epoch it reached.
struct Party
{
    sigproto::WipedBytes state;
    std::set<int> kinds;
    std::uint64_t max_epoch = 0;

    // To be called after every accepted change of state, or a kind that lasts for one message
    // would be missed. A failed assertion here leaves only this method, not the conversation.
    void note()
    {
        const auto s = spqr::summarize(state);
        kinds.insert(s.kind);
        max_epoch = std::max(max_epoch, s.epoch);
        ASSERT_EQ(spqr::reencode(state), state);
    }
};

// The sender's key travels along as text, to be compared with what the receiver derives.
struct InFlight
{
    Bytes message;
    std::string key;
    bool from_alice;
};

// Runs `steps` sends in random directions; deliveries come out of a window of `window`
// messages in random order, some are lost and some repeated.
void converse(std::uint64_t seed, int steps, std::size_t window, double loss, double repeat,
    Party &alice, Party &bob)
{
    // One generator decides the schedule of sends, losses and deliveries, the other feeds the
    // ratchet; with both seeded, a failing run can be repeated.
    std::mt19937_64 gen(seed);
    sigproto::SeededRng rng(seed);
    std::uniform_real_distribution<double> unit(0, 1);
    std::deque<InFlight> flight;
    // Messages already delivered once and chosen to be delivered again later.
    std::vector<InFlight> delivered;
    int late_refusals = 0;

    int foreign = 0;
    const auto deliver = [&](const InFlight &m, bool repeated) {
        Party &to = m.from_alice ? bob : alice;
        // The same message under a version byte we do not speak (0, 2..255 in turn) is refused
        // in whatever state the receiver is.
        Bytes other = m.message;
        // The counter runs from 0 to 254 and maps 0 to 0, 1 to 2 and 254 to 255, so version 1, the
        // valid one, never comes up.
        other[0] = static_cast<std::uint8_t>(foreign == 0 ? 0 : foreign + 1);
        foreign = (foreign + 1) % 255;
        ASSERT_EQ(
            error_code_of([&] { spqr::receive(to.state, other); }), ErrorCode::InvalidMessage);
        try {
            auto r = spqr::receive(to.state, m.message);
            // Getting here means nothing was thrown, which a repeated message must not achieve.
            ASSERT_FALSE(repeated) << "a repeated message gave a key";
            ASSERT_TRUE(r.key);
            ASSERT_EQ(hex_of(*r.key), m.key);
            // The new state is stored only after success; when receive throws, the party goes on
            // with its old state and can take later messages.
            to.state = std::move(r.state);
            to.note();
        } catch (const sigproto::Error &e) {
            ASSERT_EQ(e.code(), ErrorCode::InvalidMessage) << e.what();
            const std::string what = e.what();
            // A repeat finds its key taken, or its epoch's keys already gone.
            if (!repeated || what.find("already requested") == std::string::npos)
                ++late_refusals;
        }
    };

    for (int step = 0; step < steps; ++step) {
        const bool from_alice = unit(gen) < 0.5;
        Party &from = from_alice ? alice : bob;
        // Sending returns a new state and leaves the old one as it was, so it has to be stored
        // below before the next send, or that send would start from the same position again.
        auto sent = spqr::send(from.state, rng);
        ASSERT_TRUE(sent.key);
        from.state = std::move(sent.state);
        from.note();
        // A loss is decided after the sender has moved on, so the receiver finds a gap in the
        // indices.
        if (unit(gen) >= loss)
            flight.push_back({std::move(sent.message), hex_of(*sent.key), from_alice});
        // Delivers while more than `window` messages wait, and otherwise goes on with a chance of
        // 0.6, so the queue stays bounded but is seldom emptied in a fixed rhythm.
        while (flight.size() > window || (!flight.empty() && unit(gen) < 0.6)) {
            // Picks among the oldest `window` messages. The queue is not empty here, so with a
            // window of at least 1 the upper bound cannot drop below 0; a window of 1 gives strict
            // order.
            const std::size_t pick = std::uniform_int_distribution<std::size_t>(
                0, std::min(flight.size(), window) - 1)(gen);
            // Copied, because the erase below would end the life of a reference into the queue.
            InFlight m = flight[pick];
            flight.erase(flight.begin() + static_cast<std::ptrdiff_t>(pick));
            deliver(m, false);
            if (unit(gen) < repeat)
                delivered.push_back(m);
        }
        // About one step in twenty repeats the message most recently put aside.
        if (!delivered.empty() && unit(gen) < 0.05) {
            deliver(delivered.back(), true);
            delivered.pop_back();
        }
    }
    // With 1500 steps this allows 15 refusals of messages that came too late; a larger number
    // would mean that reordering costs keys it should not.
    EXPECT_LE(late_refusals, steps / 100);
}

} // namespace

TEST(SpqrRatchet, LongExchangesPassEveryStateAndSeveralEpochs)
{
    const struct
    {
        std::uint64_t seed;
        std::size_t window;
        double loss, repeat;
    } cases[] = {
        {1, 1, 0.0, 0.0}, // in order, nothing lost
        {2, 8, 0.1, 0.05},
        {3, 30, 0.2, 0.1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("seed " + std::to_string(c.seed));
        Party alice, bob;
        alice.state = spqr::initial_state(spqr::Direction::AliceToBob, kAuthKey);
        bob.state = spqr::initial_state(spqr::Direction::BobToAlice, kAuthKey);
        // The starting states count as well, and are checked for re-encoding before any message is
        // sent.
        alice.note();
        bob.note();
        converse(c.seed, 1500, c.window, c.loss, c.repeat, alice, bob);
        // The two parties are taken together: 11 kinds must be seen between them, not by each one
        // alone.
        std::set<int> all = alice.kinds;
        all.insert(bob.kinds.begin(), bob.kinds.end());
        EXPECT_EQ(all.size(), 11u);
        // The smaller of the two maxima is used, so both parties must have reached epoch 4.
        EXPECT_GE(std::min(alice.max_epoch, bob.max_epoch), 4u);
    }
}

TEST(SpqrRatchet, FirstMessagesAndVersions)
{
    sigproto::SeededRng rng(4);
    // Both states are const and reused throughout: each send or receive starts from the same
    // beginning and returns its own new state.
    const auto alice = spqr::initial_state(spqr::Direction::AliceToBob, kAuthKey);
    const auto bob = spqr::initial_state(spqr::Direction::BobToAlice, kAuthKey);
    EXPECT_TRUE(spqr::summarize(alice).negotiating);

    auto first = spqr::send(alice, rng);
    ASSERT_EQ(first.message.size(), 37u);
    // Version 1, epoch 1, index 1, the header type and chunk 0: Alice begins with her header at
    // once.
    EXPECT_EQ(to_hex(ByteView(first.message).first(5)), "0101010100");
    auto reply = spqr::send(bob, rng);
    // Bob has no chunk to offer yet, so his message ends after a zero type, but it still uses up
    // index 1 and gives a key.
    EXPECT_EQ(to_hex(reply.message), "01010100");

    auto got = spqr::receive(bob, first.message);
    ASSERT_TRUE(got.key);
    EXPECT_EQ(hex_of(*got.key), hex_of(*first.key));
    // One accepted message from the peer is enough to end negotiation.
    EXPECT_FALSE(spqr::summarize(got.state).negotiating);

    // A peer without the ratchet is refused while the minimum is version 1, and once
    // negotiation is over too.
    EXPECT_EQ(error_code_of([&] { spqr::receive(bob, {}); }), ErrorCode::InvalidMessage);
    // An empty message is what a peer without the ratchet sends.
    EXPECT_EQ(error_code_of([&] { spqr::receive(got.state, {}); }), ErrorCode::InvalidMessage);
    // Any other version byte is refused, before negotiation and after it: passing over it
    // would leave the message keys unsalted.
    for (int version = 0; version < 256; ++version) {
        // Version 1 is the one that must be accepted.
        if (version == 1)
            continue;
        SCOPED_TRACE("version " + std::to_string(version));
        Bytes foreign = first.message;
        // The rest of the message stays valid, so only the version byte can cause the refusal.
        foreign[0] = static_cast<std::uint8_t>(version);
        EXPECT_EQ(error_code_of([&] { spqr::receive(bob, foreign); }), ErrorCode::InvalidMessage);
        EXPECT_EQ(
            error_code_of([&] { spqr::receive(got.state, foreign); }), ErrorCode::InvalidMessage);
    }
    // A state without the ratchet (older sessions) sends and receives nothing.
    auto none = spqr::send({}, rng);
    // An empty state is a valid input meaning that no ratchet is in use; the result is empty too,
    // with no key and no error.
    EXPECT_TRUE(none.message.empty() && none.state.empty() && !none.key);
    EXPECT_FALSE(spqr::receive({}, {}).key);
    EXPECT_FALSE(spqr::receive({}, first.message).key);
    // With an empty state even a version 2 message is passed over without an error, unlike the
    // refusals above.
    EXPECT_FALSE(spqr::receive({}, Bytes {0x02, 0x01, 0x01, 0x00}).key);
}

TEST(SpqrRatchet, TamperedChunksAreCaughtByTheAuthenticator)
{
    // Alice sends header chunks; flipping a bit in one makes Bob's header MAC check fail once
    // enough chunks arrived.
    sigproto::SeededRng rng(6);
    auto alice = spqr::initial_state(spqr::Direction::AliceToBob, kAuthKey);
    auto bob = spqr::initial_state(spqr::Direction::BobToAlice, kAuthKey);
    bool refused = false;
    // The header of 64 bytes and its MAC of 32 make 96 bytes, so three chunks are just enough to
    // rebuild them.
    for (int i = 0; i < 3 && !refused; ++i) {
        auto sent = spqr::send(alice, rng);
        alice = sent.state;
        // Five bytes precede the chunk data, so byte 10 lies inside the data of the second chunk.
        // A single chunk carries no check of its own; the change shows when the third arrives and
        // the MAC is computed.
        if (i == 1)
            sent.message[10] ^= 1;
        try {
            bob = spqr::receive(bob, sent.message).state;
        } catch (const sigproto::Error &e) {
            EXPECT_EQ(e.code(), ErrorCode::InvalidMessage);
            // The text is checked too, because other refusals share the same code.
            EXPECT_NE(std::string(e.what()).find("MAC"), std::string::npos);
            refused = true;
        }
    }
    EXPECT_TRUE(refused);
}

TEST(SpqrRatchet, MalformedStatesAreRefused)
{
    sigproto::SeededRng rng(2);
    const auto alice = spqr::initial_state(spqr::Direction::AliceToBob, kAuthKey);
    const auto sent = spqr::send(alice, rng).state;
    // The cuts leave almost nothing, a short beginning, half of the state, and all but its last
    // byte.
    for (std::size_t cut : {std::size_t {1}, std::size_t {10}, sent.size() / 2, sent.size() - 1}) {
        SCOPED_TRACE("cut " + std::to_string(cut));
        const Bytes truncated(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(cut));
        // Damaged protobuf is reported here as a bad session structure, the same code as for a
        // well-formed state with wrong contents.
        EXPECT_EQ(
            error_code_of([&] { spqr::send(truncated, rng); }), ErrorCode::InvalidSessionStructure);
    }
    // The inner state field with nothing in it.
    EXPECT_EQ(error_code_of([&] {
        spqr::send(Bytes {0x1a, 0x00}, rng);
    }),
        ErrorCode::InvalidSessionStructure);
    // Here the inner field is not empty, but what it contains is itself an empty field, which must
    // be refused as well.
    EXPECT_EQ(error_code_of([&] {
        spqr::send(Bytes {0x1a, 0x02, 0x0a, 0x00}, rng);
    }),
        ErrorCode::InvalidSessionStructure);
}
