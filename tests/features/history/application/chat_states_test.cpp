// The chat states on an in-memory server: what is stored comes back whole, and every state or
// answer that breaks the rules is refused with its own text and flags.
#include "fake_gateway.h"
#include "features/history/application/chat_states.h"
#include "features/history/crypto/history_crypto.h"
#include "features/history/crypto/history_key.h"
#include "history_test_support.h"
#include "history_vectors.h"

namespace history::test {
namespace {

const char kOtherPeer[] = "6c7d8e9f-0a1b-4c2d-8e3f-4a5b6c7d8e9f";
const char kDamaged[] = "Состояние чата повреждено.";
const char kWrongRevision[] = "Сервер вернул неверную ревизию состояния.";

struct StatesFixture
{
    std::shared_ptr<FakeGateway> gateway = std::make_shared<FakeGateway>();
    std::shared_ptr<HistoryKey> key = std::make_shared<HistoryKey>(
        kAccount, kGeneration, secretHex(kHistoryKeyHex), HistoryCrypto::instance());
    ChatStates states {key, gateway};

    StatesFixture() { gateway->holdKey(kGeneration, std::vector<std::uint8_t>(32, 5)); }
};

TEST(ChatStates, StoresAndReadsTheWholeState)
{
    StatesFixture f;
    const JsonMap state = JsonMap::parse(
        R"({"version":1,"signal":{"s":"AA"},"timer":{"seconds":5},"later":[1,2]})");
    const auto none = settle(f.states.get(kPeer));
    ASSERT_TRUE(none.succeeded());
    EXPECT_FALSE(*none.value);

    const auto stored = settle(f.states.put(kPeer, state, 0));
    ASSERT_TRUE(stored.succeeded());
    EXPECT_EQ(stored.value->revision, 1);
    EXPECT_EQ(stored.value->content, state);
    const auto read = settle(f.states.get(kPeer));
    ASSERT_TRUE(read.succeeded() && *read.value);
    EXPECT_EQ(**read.value, *stored.value);

    const auto next = settle(f.states.put(kPeer, state, 1));
    ASSERT_TRUE(next.succeeded());
    EXPECT_EQ(next.value->revision, 2);

    // The gateway's refusal passes through with its flag: the caller loads again.
    const auto conflict = settle(f.states.put(kPeer, state, 1));
    ASSERT_TRUE(historyFailure(conflict));
    EXPECT_TRUE(historyFailure(conflict)->conflict());
}

// A state is checked the same way wherever it comes from: read from the server, or handed over
// by the change feed.
TEST(ChatStates, RefusesDamagedStatesAndOnesOfAnotherKeyOrChat)
{
    const struct
    {
        const char *why;
        std::string content;
        std::int64_t generation;
        std::string peer;
        std::int64_t revision;
        std::int64_t sequence;
        bool destroyed;
    } cases[] = {
        {"version 2", R"({"version":2,"signal":{}})", kGeneration, kPeer, 3, 4, false},
        {"version as text", R"({"version":"1","signal":{}})", kGeneration, kPeer, 3, 4, false},
        {"no signal", R"({"version":1})", kGeneration, kPeer, 3, 4, false},
        {"a signal that is a list", R"({"version":1,"signal":[]})", kGeneration, kPeer, 3, 4,
            false},
        {"another key generation", R"({"version":1,"signal":{}})", kGeneration - 1, kPeer, 3, 4,
            true},
        {"another chat", R"({"version":1,"signal":{}})", kGeneration, kOtherPeer, 3, 4, true},
        {"revision 0", R"({"version":1,"signal":{}})", kGeneration, kPeer, 0, 4, true},
        {"sequence 0", R"({"version":1,"signal":{}})", kGeneration, kPeer, 3, 0, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        StatesFixture f;
        HistoryKey writer(
            kAccount, c.generation, secretHex(kHistoryKeyHex), HistoryCrypto::instance());
        const ChatStateWire wire {c.peer, c.generation, c.revision, c.sequence,
            writer.encryptState(kPeer, JsonMap::parse(c.content))};

        f.gateway->stateStore[kPeer] = wire;
        const auto read = settle(f.states.get(kPeer));
        ASSERT_TRUE(historyFailure(read));
        EXPECT_EQ(historyFailure(read)->message(), kDamaged);
        EXPECT_EQ(historyFailure(read)->destroyed(), c.destroyed);
        EXPECT_FALSE(historyFailure(read)->conflict());

        std::optional<HistoryFailure> fed;
        try {
            f.states._decode(kPeer, wire);
        } catch (const HistoryFailure &e) {
            fed = e;
        }
        ASSERT_TRUE(fed);
        EXPECT_EQ(fed->message(), kDamaged);
        EXPECT_EQ(fed->destroyed(), c.destroyed);
    }
}

// A write answered under any number but the next one fails: the server that misnumbered it is
// not asked again what it holds.
TEST(ChatStates, RefusesAWriteAnsweredWithAnyRevisionButTheNextOne)
{
    const JsonMap state = JsonMap::parse(R"({"version":1,"signal":{"s":"AA"}})");
    const struct
    {
        std::int64_t expected;
        std::int64_t answered;
    } cases[] = {{0, 0}, {0, 2}, {1, 1}, {1, 3}, {1, 100}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.expected) + " answered " + std::to_string(c.answered));
        StatesFixture f;
        if (c.expected > 0) {
            ASSERT_TRUE(settle(f.states.put(kPeer, state, 0)).succeeded());
        }
        // The server keeps the write but answers with another number.
        f.gateway->tamperState = [&](ChatStateWire &w) { w.revision = c.answered; };
        const auto put = settle(f.states.put(kPeer, state, c.expected));
        ASSERT_TRUE(historyFailure(put));
        EXPECT_EQ(historyFailure(put)->message(), kWrongRevision);
        EXPECT_FALSE(historyFailure(put)->conflict());
        EXPECT_FALSE(historyFailure(put)->destroyed());
    }
}

} // namespace
} // namespace history::test
