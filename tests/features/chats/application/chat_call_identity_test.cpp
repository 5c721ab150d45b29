// What the chat engine gives the calls: the chat's identity keys through the chat's queue, and
// the forgetting of a peer's call keys when the chat stops trusting the peer.

#include "chat_engine_fixture.h"
#include "features/chats/domain/chat_failure.h"

#include <sigproto/keys.h>

namespace chats::test {
namespace {

std::vector<std::uint8_t> publicKeyOf(const core::SecretBytes &identity)
{
    return sigproto::IdentityKeyPair::deserialize(identity.view()).public_key().serialize();
}

TEST_F(ChatEngineTest, CallIdentityWaitsForThePeersKeysAndThenPairsBothSides)
{
    const auto alice = signUp("alice");
    const auto bob = signUp("bob");
    befriend(alice, bob);
    auto a = device(alice);
    auto b = device(bob);

    // Bob has never opened the app: no bundle to pin.
    const auto early = settle(a.service->callIdentity(bob.id));
    const auto failure = early.failure<ChatFailure>();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->message(),
        "Ключи собеседника ещё не получены. Звонок станет доступен, когда он запустит "
        "приложение.");

    const auto fromBob = settle(b.service->callIdentity(alice.id));
    ASSERT_TRUE(fromBob.succeeded());
    const auto fromAlice = settle(a.service->callIdentity(bob.id));
    ASSERT_TRUE(fromAlice.succeeded());
    // Each side's remote key is the other side's own identity.
    EXPECT_EQ(fromAlice.value->remote, publicKeyOf(fromBob.value->identity));
    EXPECT_EQ(fromBob.value->remote, publicKeyOf(fromAlice.value->identity));
    EXPECT_FALSE(fromAlice.value->verified);

    // Pinned now: the same keys come back from the chat's state.
    const auto again = settle(a.service->callIdentity(bob.id));
    ASSERT_TRUE(again.succeeded());
    EXPECT_TRUE(again.value->identity == fromAlice.value->identity);
}

TEST_F(ChatEngineTest, PausingAPeerForgetsItsCallKeysFirst)
{
    const auto alice = signUp("alice");
    const auto bob = signUp("bob");
    befriend(alice, bob);
    auto a = device(alice);
    std::vector<std::string> forgotten;
    const auto anyPaused = [&a](std::string peer) -> QCoro::Task<bool> {
        bool paused = false;
        co_await a.vault->update([&](VaultTransaction &tx) {
            for (const auto &message : tx.pendingMessages(peer))
                paused = paused || message.paused();
        });
        co_return paused;
    };
    std::optional<bool> pausedWhenForgotten;
    a.service->setCallTrustRemoved([&](std::string peer) -> QCoro::Task<void> {
        forgotten.push_back(peer);
        pausedWhenForgotten = co_await anyPaused(peer);
    });
    send(a, bob.id, "до паузы"); // waits: Bob has published no keys

    ASSERT_TRUE(settle(a.service->pausePeer(bob.id)).succeeded());
    EXPECT_EQ(forgotten, std::vector<std::string> {bob.id});
    EXPECT_EQ(pausedWhenForgotten, false); // the keys went before the messages paused
    EXPECT_TRUE(*settle(anyPaused(bob.id)).value);
}

} // namespace
} // namespace chats::test
