#include "core/encoding/base64.h"
#include "features/chats/data/signal_chat_store.h"
#include "features/chats/domain/chat_failure.h"

#include <gtest/gtest.h>
#include <sigproto/errors.h>
#include <sigproto/session.h>

using namespace chats;

namespace {

std::string messageOf(const std::function<void()> &call)
{
    try {
        call();
    } catch (const core::Failure &e) {
        return e.message();
    }
    return "";
}

const sigproto::ProtocolAddress kAddress("8a1d2c3b-4e5f-4a6b-8c7d-9e0f1a2b3c4d", 1);

} // namespace

TEST(SignalChatStore, NewChatsGetRegistrationIdsInRangeAndOnePreKeyEach)
{
    for (int i = 0; i < 20; ++i) {
        auto store = SignalChatStore::create();
        const auto id = store.local_registration_id();
        EXPECT_GE(id, 1u);
        EXPECT_LE(id, 16380u);
        EXPECT_EQ(store.state()["public"]["registrationId"], id);
    }
    auto store = SignalChatStore::create();
    EXPECT_TRUE(store.load_pre_key(sigproto::PreKeyId {1}));
    EXPECT_FALSE(store.load_pre_key(sigproto::PreKeyId {2}));
    store.remove_pre_key(sigproto::PreKeyId {1});
    EXPECT_FALSE(store.load_pre_key(sigproto::PreKeyId {1}));
    EXPECT_TRUE(store.state()["public"].contains("preKey"));
    EXPECT_FALSE(store.containsSession());
}

TEST(SignalChatStore, PinningRefusesBadSignaturesAndChangedIdentities)
{
    auto peerA = SignalChatStore::create();
    auto peerB = SignalChatStore::create();
    auto own = SignalChatStore::create();
    const ChatPublicKeys bundleA {peerA.state()["public"]};
    own.pin(bundleA);
    EXPECT_EQ(own.state()["remote"], bundleA.identity());
    own.pin(bundleA);

    const auto before = own.state()["remote"];
    EXPECT_EQ(messageOf([&] { own.pin(ChatPublicKeys {peerB.state()["public"]}); }),
        "Ключ собеседника изменился. Переписка заблокирована.");
    EXPECT_EQ(own.state()["remote"], before);

    auto forged = bundleA;
    forged.map["kyberPreKeySignature"] = peerA.state()["public"]["signedPreKeySignature"];
    auto fresh = SignalChatStore::create();
    EXPECT_EQ(messageOf([&] { fresh.pin(forged); }), "Подпись открытых ключей не прошла проверку.");
    EXPECT_FALSE(fresh.state().contains("remote"));

    // A bundle that verified once is not taken for one that differs from it in any signed part.
    for (const char *field : {"identityKey", "signedPreKey", "signedPreKeySignature", "kyberPreKey",
             "kyberPreKeySignature"}) {
        SCOPED_TRACE(field);
        auto mixed = bundleA;
        mixed.map[field] = peerB.state()["public"][field];
        auto other = SignalChatStore::create();
        EXPECT_EQ(
            messageOf([&] { other.pin(mixed); }), "Подпись открытых ключей не прошла проверку.");
        EXPECT_FALSE(other.state().contains("remote"));
    }
}

TEST(SignalChatStore, APinnedKeyIsNeverOverwrittenBySaveIdentity)
{
    auto peerA = SignalChatStore::create();
    auto peerB = SignalChatStore::create();
    auto own = SignalChatStore::create();
    const auto keyA = peerA.identity_key_pair().identity_key();
    const auto keyB = peerB.identity_key_pair().identity_key();
    EXPECT_TRUE(own.is_trusted_identity(kAddress, keyB, sigproto::Direction::Receiving));
    EXPECT_EQ(own.save_identity(kAddress, keyA), sigproto::IdentityChange::NewOrUnchanged);
    EXPECT_TRUE(own.is_trusted_identity(kAddress, keyA, sigproto::Direction::Sending));
    EXPECT_FALSE(own.is_trusted_identity(kAddress, keyB, sigproto::Direction::Receiving));
    EXPECT_EQ(messageOf([&] { own.save_identity(kAddress, keyB); }),
        "Ключ собеседника изменился. Переписка заблокирована.");
    EXPECT_EQ(own.get_identity(kAddress)->serialize(), keyA.serialize());
}

TEST(SignalChatStore, TwoChatStoresTalkThroughTheLibrary)
{
    auto alice = SignalChatStore::create();
    auto bob = SignalChatStore::create();
    const sigproto::ProtocolAddress aliceAddress("11111111-1111-4111-8111-111111111111", 1);
    const sigproto::ProtocolAddress bobAddress("22222222-2222-4222-8222-222222222222", 1);
    sigproto::SystemRng rng;
    const sigproto::Timestamp now {1700000000000};
    const ChatPublicKeys bobKeys {bob.state()["public"]};
    alice.pin(bobKeys);
    sigproto::process_prekey_bundle(
        SignalChatStore::bundle(bobKeys), bobAddress, aliceAddress, alice, alice, now, rng);
    const std::string text = "привет";
    const auto sealed
        = sigproto::encrypt({reinterpret_cast<const std::uint8_t *>(text.data()), text.size()},
            bobAddress, aliceAddress, alice, alice, now, rng);
    EXPECT_EQ(sealed.type, sigproto::CiphertextMessageType::PreKey);
    const auto opened = sigproto::decrypt(
        sealed, aliceAddress, bobAddress, sigproto::PreKeyStores {bob, bob, bob, bob, bob}, rng);
    EXPECT_EQ(std::string(opened.view().begin(), opened.view().end()), text);
    // The one-time and Kyber pre-keys are used up; the public bundle still lists them.
    EXPECT_FALSE(bob.state().contains("pre"));
    EXPECT_FALSE(bob.state().contains("kyber"));
    EXPECT_TRUE(bob.state()["public"].contains("kyberPreKey"));
    EXPECT_TRUE(bob.containsSession());
}
