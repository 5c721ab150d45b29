#include "call_keys_fixture.h"
#include "calls_fixture.h"
#include "core/storage/memory_key_value_store.h"
#include "features/calls/crypto/call_crypto.h"
#include "features/calls/domain/call_failure.h"
#include "features/calls/keys/background_call_keys.h"
#include "features/calls/keys/call_key_certificate.h"

#include <gtest/gtest.h>

namespace calls {
namespace {

using test::ChatIdentity;
using test::MemoryCallKeys;

// Publishes through the real client and counts what it published.
class CountingCallKeys final : public CallKeysGateway
{
public:
    explicit CountingCallKeys(std::shared_ptr<CallKeysGateway> inner)
        : m_inner(std::move(inner))
    { }
    QCoro::Task<void> publish(std::string peerId, std::string certificate) override
    {
        ++published;
        co_await m_inner->publish(std::move(peerId), std::move(certificate));
    }
    QCoro::Task<std::optional<std::string>> get(std::string peerId) override
    {
        co_return co_await m_inner->get(std::move(peerId));
    }
    int published = 0;

private:
    std::shared_ptr<CallKeysGateway> m_inner;
};

// One device of an account: its keychain and its coordinator of call keys.
struct Device
{
    api::test::TestAccount account;
    ChatIdentity chat; // the chat identity this account holds for the chat with the other
    std::shared_ptr<core::MemoryKeyValueStore> keychain;
    std::shared_ptr<CountingCallKeys> api;
    std::shared_ptr<BackgroundCallKeys> keys;

    Device(api::test::TestAccount a, std::shared_ptr<core::HttpClient> client)
        : account(std::move(a))
        , chat(ChatIdentity::make())
        , keychain(std::make_shared<core::MemoryKeyValueStore>())
    {
        restart(std::move(client));
    }
    // A new process: the keychain stays, what the coordinator remembered is gone.
    void restart(std::shared_ptr<core::HttpClient> client)
    {
        api = std::make_shared<CountingCallKeys>(
            std::make_shared<CallKeysApi>(std::move(client), account.secret));
        keys = std::make_shared<BackgroundCallKeys>(
            account.id, std::make_shared<CallKeyStore>(keychain), api);
    }
    void prepare(const Device &peer, bool verified = false)
    {
        const auto outcome = settle(keys->prepare(
            peer.account.id, chat.secret(), peer.chat.publicKey, verified, [] { return true; }));
        ASSERT_TRUE(outcome.succeeded());
    }
};

class BackgroundCallKeysTest : public api::test::CallsTest
{
protected:
    void SetUp() override
    {
        CallsTest::SetUp();
        const auto accounts = circle({"alice", "bob"});
        alice.emplace(accounts[0], client());
        bob.emplace(accounts[1], client());
    }

    std::optional<Device> alice;
    std::optional<Device> bob;
};

TEST_F(BackgroundCallKeysTest, AWrappedOfferRingsAndOpensWithTheKeychainAlone)
{
    alice->prepare(*bob);
    bob->prepare(*alice, true);

    // Alice places the call: her pairwise key, sealed to Bob's certified one, wrapped.
    auto outgoing = settle(alice->keys->outgoing(bob->account.id));
    ASSERT_TRUE(outgoing.succeeded() && *outgoing.value);
    auto &own = **outgoing.value;
    CallCrypto crypto;
    const std::string callId = api::test::newUuid();
    auto sealed = crypto.offer(callId, bob->account.id, alice->account.id, own.identity.view(),
        own.remote, "v=0\r\nm=audio 9 RTP 111\r\n");
    const auto wrapped = CallKeyCertificate::wrapOffer(sealed.text, own.certificate);

    // Bob is PIN-locked and restarted: no chat identity, nothing in memory, only the keychain.
    bob->restart(client());
    const auto unwrapped = CallKeyCertificate::unwrapOffer(wrapped);
    ASSERT_TRUE(unwrapped);
    auto incoming = settle(bob->keys->incoming(alice->account.id, unwrapped->certificate));
    ASSERT_TRUE(incoming.succeeded() && *incoming.value);
    auto &theirs = **incoming.value;
    EXPECT_TRUE(theirs.verified);
    auto opened = crypto.openOffer(callId, bob->account.id, alice->account.id,
        theirs.identity.view(), unwrapped->offer, theirs.remote);
    EXPECT_EQ(opened.sdp, "v=0\r\nm=audio 9 RTP 111\r\n");

    auto answered = crypto.answer(theirs.identity.view(), opened.incoming, "answer");
    EXPECT_EQ(crypto.openAnswer(sealed.pending, answered.text, own.remote).sdp, "answer");

    // Alice's chat key is not what opens it: the plain chat identity fails.
    auto again = crypto.offer(callId, bob->account.id, alice->account.id, own.identity.view(),
        own.remote, "v=0\r\nm=audio 9 RTP 111\r\n");
    EXPECT_THROW(crypto.openOffer(callId, bob->account.id, alice->account.id, bob->chat.pair,
                     again.text, theirs.remote),
        CallFailure);
}

TEST_F(BackgroundCallKeysTest, PublishesOncePerStateOfTheChatKeys)
{
    alice->prepare(*bob);
    alice->prepare(*bob);
    EXPECT_EQ(alice->api->published, 1);
    alice->prepare(*bob, true); // the safety code was verified meanwhile
    EXPECT_EQ(alice->api->published, 2);
    alice->restart(client());
    alice->prepare(*bob, true);
    EXPECT_EQ(alice->api->published, 1); // a new process publishes again
}

TEST_F(BackgroundCallKeysTest, GivesNothingWhileEitherSideHasNoKeys)
{
    // Alice prepared, Bob did not publish: the call goes out as a plain offer.
    alice->prepare(*bob);
    const auto outgoing = settle(alice->keys->outgoing(bob->account.id));
    ASSERT_TRUE(outgoing.succeeded());
    EXPECT_FALSE(*outgoing.value);

    // Bob holds no entry for Alice: her wrapped offer cannot be opened.
    const auto certificate
        = CallKeyCertificate::create(alice->account.id, bob->account.id, alice->chat.pair);
    const auto incoming = settle(bob->keys->incoming(alice->account.id, certificate.certificate));
    ASSERT_TRUE(incoming.succeeded());
    EXPECT_FALSE(*incoming.value);
}

TEST_F(BackgroundCallKeysTest, RefusesAPeerCertificateNotSignedByTheChatKeyItKnows)
{
    alice->prepare(*bob);
    bob->prepare(*alice);
    // A certificate for Alice made with a chat identity Bob never saw.
    const auto forged
        = CallKeyCertificate::create(alice->account.id, bob->account.id, ChatIdentity::make().pair);
    const auto incoming = settle(bob->keys->incoming(alice->account.id, forged.certificate));
    const auto failure = incoming.failure<CallFailure>();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->message(), "Ключ звонков не подтверждён ключом собеседника.");
}

TEST(BackgroundCallKeys, AForgetStopsAPreparationStillRunningForThePeer)
{
    const std::string account = "1c2d3e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f";
    const std::string peer = "2d3e4f5a-6b7c-4d8e-9f0a-1b2c3d4e5f6a";
    const auto keychain = std::make_shared<core::MemoryKeyValueStore>();
    const auto api = std::make_shared<MemoryCallKeys>();
    const auto keys = std::make_shared<BackgroundCallKeys>(
        account, std::make_shared<CallKeyStore>(keychain), api);
    const auto chat = ChatIdentity::make();
    const auto remote = ChatIdentity::make().publicKey;

    auto preparing = keys->prepare(peer, chat.secret(), remote, false, [] { return true; });
    auto forgetting = keys->forget(peer);
    EXPECT_TRUE(settle(std::move(preparing)).succeeded());
    EXPECT_TRUE(settle(std::move(forgetting)).succeeded());
    EXPECT_TRUE(api->published.empty());
    EXPECT_TRUE(settle(std::make_shared<CallKeyStore>(keychain)->peers(account)).value->empty());

    // Nothing was remembered for the peer, so the next preparation publishes.
    ASSERT_TRUE(
        settle(keys->prepare(peer, chat.secret(), remote, false, [] { return true; })).succeeded());
    EXPECT_EQ(api->published, std::vector<std::string> {peer});
}

} // namespace
} // namespace calls
